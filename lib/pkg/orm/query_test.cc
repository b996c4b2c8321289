/*
 * Checks the SQL text helpers without a database, by comparing the statement text and arguments
 * they produce. The cases cover placeholder numbering, list expansion, argument counts and what
 * may show up in logged statements.
 */
#include "lib/pkg/orm/query.h"

#include <gtest/gtest.h>

namespace orm {
namespace {

TEST(Sql, NumbersPlaceholdersOutsideQuotes) {
  EXPECT_EQ(sql::Numbered("a=? AND b='?' AND \"c?\"=? "), "a=$1 AND b='?' AND \"c?\"=$2 ");
}

TEST(Sql, ExpandsListsAndChecksArgumentCount) {
  Stmt st;
  ASSERT_TRUE(sql::AppendFragment(st, "id IN (?) AND name = ?", {ToArg(std::vector<int>{1, 2, 3}), ToArg("x")}));
  EXPECT_EQ(st.sql, "id IN (?,?,?) AND name = ?");
  EXPECT_EQ(st.args.size(), 4u);
  Stmt empty;
  ASSERT_TRUE(sql::AppendFragment(empty, "id IN (?)", {ToArg(std::vector<int>{})}));
  EXPECT_EQ(empty.sql, "id IN (NULL)");
  Stmt bad;
  EXPECT_FALSE(sql::AppendFragment(bad, "a = ? AND b = ?", {ToArg(1)}));
  EXPECT_FALSE(sql::AppendFragment(bad, "a = ?", {ToArg(1), ToArg(2)}));
}

TEST(Sql, ExplainRedactsSecretComparisons) {
  Stmt st;
  // Covers three ways a value is hidden: by the column before '=', by a qualified column before
  // IN, and by key names inside a JSON value. The note column isn't secret itself, so p1 and t3
  // vanish only through the JSON redaction.
  ASSERT_TRUE(sql::AppendFragment(st, "username = ? AND password=? AND u.api_token IN (?) AND note = ?",
                                  {ToArg("bob"), ToArg("hunter2"), ToArg(std::vector<std::string>{"t1", "t2"}),
                                   ToArg(R"({"user":"a","password":"p1","nested":{"token":"t3"}})")}));
  std::string text = sql::Explain(st);
  EXPECT_NE(text.find("'bob'"), std::string::npos) << text;
  for (const char* secret : {"hunter2", "t1", "t2", "p1", "t3"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_NE(text.find("'***'"), std::string::npos);
}

TEST(Sql, QuotesInValuesAreEscapedInLogs) {
  Stmt st;
  ASSERT_TRUE(sql::AppendFragment(st, "name = ?", {ToArg("o'hara")}));
  EXPECT_EQ(sql::Explain(st), "name = 'o''hara'");
}

}  // namespace
}  // namespace orm
