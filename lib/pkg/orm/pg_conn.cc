/*
 * Connects to PostgreSQL through libpq and runs statements for the ORM. OpenPostgres drives the
 * handshake against a deadline, fixes the session's time zone and date format, then hands the
 * connection to a PgConn. Exec numbers the placeholders, binds the arguments and waits on both the
 * socket and an eventfd that a stop request writes to. Convert then turns each result cell into a
 * Value. Calls on one connection must not overlap, since libpq runs one command at a time.
 */
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <cstdio>
#include <cstring>

#include "lib/pkg/orm/driver.h"

namespace orm::driver {
namespace {

constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
              kNumeric = 1700, kDate = 1082, kTimestamp = 1114, kTimestamptz = 1184;

std::string Trimmed(const char* s) {
  std::string m = s ? s : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// Reads exactly n digits and moves i past them. Short or non-digit input gives -1, so a caller can
// read several fields first and test their signs afterwards.
int Num(std::string_view s, std::size_t& i, std::size_t n) {
  int v = 0;
  for (std::size_t k = 0; k < n; ++k, ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// PostgreSQL's ISO output: "2024-01-02 07:04:05.123456+00", "+05:30", "+05:30:15"; date only for date.
Value PgTime(std::string_view s, Oid type) {
  if (s == "infinity" || s == "-infinity") return Value(Time());
  std::size_t i = 0;
  int y = Num(s, i, 4);
  // A five-digit year leaves a digit where '-' is expected, so "12024-01-02" comes back as text
  // instead of a wrong date.
  if (y < 0 || i >= s.size() || s[i++] != '-') return Value(std::string(s));
  int mo = Num(s, i, 2);
  ++i;
  int d = Num(s, i, 2);
  int h = 0, mi = 0, sec = 0, ns = 0, off = 0;
  if (i < s.size() && s[i] == ' ') {
    ++i;
    h = Num(s, i, 2);
    ++i;
    mi = Num(s, i, 2);
    ++i;
    sec = Num(s, i, 2);
    if (i < s.size() && s[i] == '.') {
      ++i;
      int digits = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // At most nine digits count, which keeps ns within an int; further ones are read past.
        // Shorter fractions are padded below: ".123456" gives 123456, then three zeros make
        // 123456000.
        if (digits < 9) ns = ns * 10 + (s[i] - '0'), ++digits;
        ++i;
      }
      for (; digits < 9; ++digits) ns *= 10;
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      int sign = s[i++] == '-' ? -1 : 1;
      int oh = Num(s, i, 2), om = 0, os = 0;
      if (i < s.size() && s[i] == ':') ++i, om = Num(s, i, 2);
      if (i < s.size() && s[i] == ':') ++i, os = Num(s, i, 2);
      // The sign covers minutes and seconds too: "-03:30" is -(3*3600 + 30*60) = -12600 seconds.
      off = sign * (oh * 3600 + om * 60 + os);
    }
  }
  if (mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return Value(std::string(s));
  Time t = Time::Date(y, mo, d, h, mi, sec, ns, Zone::Fixed(off));
  // Like the Go driver: time stamps with zone come back in the local zone, others in UTC.
  return Value(type == kTimestamptz ? t.In(Zone::Local()) : t.In(Zone::UTC()));
}

// Cells arrive as text, so the column's type OID decides how they are parsed. The null test comes
// first because libpq returns an empty string for NULL as well. Types without a case stay strings.
Value Convert(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return Value();
  std::string_view s(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
  switch (PQftype(r, col)) {
    case kBool: return Value(s == "t");
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      std::int64_t v = 0;
      std::from_chars(s.data(), s.data() + s.size(), v);
      return Value(v);
    }
    case kFloat4:
    case kFloat8:
    case kNumeric: {
      double v = 0;
      std::from_chars(s.data(), s.data() + s.size(), v);
      return Value(v);
    }
    case kBytea: {
      std::size_t n = 0;
      unsigned char* p = PQunescapeBytea(reinterpret_cast<const unsigned char*>(std::string(s).c_str()), &n);
      Bytes b(p, p + n);
      PQfreemem(p);
      return Value(std::move(b));
    }
    case kDate:
    case kTimestamp:
    case kTimestamptz: return PgTime(s, PQftype(r, col));
    default: return Value(std::string(s));
  }
}

class PgConn final : public Conn {
 public:
  PgConn(PGconn* c) : c_(c), efd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PgConn() override {
    PQfinish(c_);
    if (efd_ >= 0) close(efd_);
  }
  bool Broken() const override { return PQstatus(c_) == CONNECTION_BAD; }

  Result<Rows> Exec(const std::string& sql, std::span<const Arg> args, const std::stop_token& stop) override {
    if (stop.stop_requested()) return Fail(Errc::kCanceled, "context canceled");
    std::string q = sql::Numbered(sql);
    // Sized once up front, because values keeps pointers into these strings and a reallocation
    // would leave them dangling.
    std::vector<std::string> text(args.size());
    std::vector<const char*> values(args.size());
    std::vector<int> lengths(args.size()), formats(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i].value;
      if (v.is_null()) continue;
      if (auto* b = v.get<Bytes>()) {
        values[i] = reinterpret_cast<const char*>(b->data());
        lengths[i] = static_cast<int>(b->size());
        formats[i] = 1;
        // An empty vector may have a null data(), which libpq would send as NULL instead of an
        // empty byte string.
        if (b->empty()) values[i] = "";
        continue;
      }
      if (auto* x = v.get<std::int64_t>()) text[i] = std::to_string(*x);
      else if (auto* x = v.get<double>()) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", *x);
        text[i] = buf;
      } else if (auto* x = v.get<bool>()) text[i] = *x ? "true" : "false";
      else if (auto* x = v.get<std::string>()) text[i] = *x;
      else text[i] = v.get<Time>()->DbText();
      values[i] = text[i].c_str();
    }
    // The final 0 asks for results in text format, which Convert depends on.
    if (!PQsendQueryParams(c_, q.c_str(), static_cast<int>(args.size()), nullptr, values.data(), lengths.data(),
                           formats.data(), 0))
      return Fail(Errc::kDatabase, Trimmed(PQerrorMessage(c_)));

    bool canceled = false;
    // The callback may run on the thread that requests the stop, so it only writes to the eventfd
    // and leaves the libpq calls to the thread in Exec. If the stop came just before registration,
    // the callback runs at once and the next poll sees it.
    std::stop_callback on_stop(stop, [this] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(efd_, &one, sizeof one);
    });
    Rows out;
    std::optional<Error> err;
    for (;;) {
      while (PQisBusy(c_)) {
        pollfd fds[2] = {{PQsocket(c_), POLLIN, 0}, {efd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(Errc::kDatabase, std::strerror(errno));
        if (fds[1].revents & POLLIN) {
          std::uint64_t n;
          [[maybe_unused]] auto r = read(efd_, &n, sizeof n);
          // The cancel request goes out once. The loop carries on, since the server still sends a
          // result or an error that must be read.
          if (!canceled) {
            canceled = true;
            if (PGcancel* k = PQgetCancel(c_)) {
              char buf[256];
              PQcancel(k, buf, sizeof buf);
              PQfreeCancel(k);
            }
          }
        }
        // Hang-up and error events go to PQconsumeInput too, so a lost connection ends in an error
        // instead of poll returning again and again.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !PQconsumeInput(c_))
          return Fail(Errc::kConnection, Trimmed(PQerrorMessage(c_)));
      }
      PGresult* r = PQgetResult(c_);
      // Only a null result marks the end of the command; stopping earlier would make libpq refuse
      // the next one.
      if (!r) break;
      ExecStatusType status = PQresultStatus(r);
      if (status == PGRES_TUPLES_OK) {
        out = Rows{};
        int nf = PQnfields(r), nt = PQntuples(r);
        for (int c = 0; c < nf; ++c) out.columns.emplace_back(PQfname(r, c));
        out.rows.resize(static_cast<std::size_t>(nt));
        for (int t = 0; t < nt; ++t)
          for (int c = 0; c < nf; ++c) out.rows[static_cast<std::size_t>(t)].push_back(Convert(r, t, c));
        out.affected = nt;
      } else if (status == PGRES_COMMAND_OK) {
        out = Rows{};
        const char* n = PQcmdTuples(r);
        out.affected = n && *n ? std::atoll(n) : 0;
      } else if (!err) {
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        std::string code = state ? state : "";
        // SQLSTATE 23505 is a unique violation. 57014 is also what a server-side statement timeout
        // reports, so it counts as a cancel only if this call asked for one.
        if (code == "23505") err = ErrDuplicatedKey;
        else if (code == "57014" && canceled) err = Error(Errc::kCanceled, "context canceled");
        else err = Error(Errc::kDatabase, Trimmed(PQresultErrorMessage(r)));
      }
      PQclear(r);
    }
    if (err) return std::unexpected(*err);
    // A cancel can arrive after the statement has finished, so kCanceled doesn't prove that
    // nothing was changed.
    if (canceled) return Fail(Errc::kCanceled, "context canceled");
    return out;
  }

 private:
  PGconn* c_;
  int efd_;
};

void Quiet(void*, const char*) {}

}  // namespace

Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& dsn, std::chrono::milliseconds timeout) {
  const char* keys[] = {"dbname", nullptr};
  const char* vals[] = {dsn.c_str(), nullptr};
  PGconn* c = PQconnectStartParams(keys, vals, 1);
  if (!c) return Fail(Errc::kConnection, "out of memory");
  auto fail = [&](std::string msg) {
    PQfinish(c);
    return Fail(Errc::kConnection, "failed to connect to the database: " + msg);
  };
  if (PQstatus(c) == CONNECTION_BAD) return fail(Trimmed(PQerrorMessage(c)));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return fail(Trimmed(PQerrorMessage(c)));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("timeout");
    pollfd p{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return fail(std::strerror(errno));
    if (n == 0) return fail("timeout");
    st = PQconnectPoll(c);
  }
  PQsetNoticeProcessor(c, &Quiet, nullptr);
  PQsetClientEncoding(c, "UTF8");
  // PQexec returns the result of the last command run, and a failure in the first stops the
  // second, so one status check covers both. PgTime needs the ISO form set here.
  PGresult* r = PQexec(c, "SET TIME ZONE 'UTC'; SET DateStyle TO 'ISO, YMD'");
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  if (!ok) return fail(Trimmed(PQerrorMessage(c)));
  return std::unique_ptr<Conn>(new PgConn(c));
}

}  // namespace orm::driver
