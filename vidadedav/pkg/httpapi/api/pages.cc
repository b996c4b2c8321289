// The server page (server info and a live group table) and the fixed API list page.
#include <map>
#include <string>

#include <fmt/format.h>

#include "vidadedav/pkg/httpapi/api/handlers.h"
#include "vidadedav/pkg/httpapi/api/response.h"

namespace api::handlers {

namespace {

constexpr std::string_view kWebUI = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>morvo</title>
<style>
body{font-family:sans-serif;margin:16px}table{border-collapse:collapse;margin:8px 0}
td,th{border:1px solid #ccc;padding:3px 8px;font-size:13px}th{background:#eee;cursor:pointer}
tr.g:hover{background:#f4f8ff;cursor:pointer}#group{display:none}
</style></head><body>
<h2>Server Info</h2>
<table>
<tr><td>Server ID</td><td>{{.ServerID}}</td></tr>
<tr><td>Git Tag</td><td>{{.GitTag}}</td></tr>
<tr><td>Git Commit Log</td><td>{{.GitCommitLog}}</td></tr>
<tr><td>Git Status</td><td>{{.GitStatus}}</td></tr>
<tr><td>Build Time</td><td>{{.BuildTime}}</td></tr>
<tr><td>Compiler Version</td><td>{{.CompilerVersion}}</td></tr>
<tr><td>Runtime</td><td>{{.runtime}}</td></tr>
<tr><td>morvo Version</td><td>{{.MorvoVersion}}</td></tr>
<tr><td>API Version</td><td>{{.ApiVersion}}</td></tr>
<tr><td>Notify Version</td><td>{{.NotifyVersion}}</td></tr>
<tr><td>Web UI Version</td><td>{{.WebUiVersion}}</td></tr>
<tr><td>Start Time</td><td>{{.StartTime}}</td></tr>
</table>
<div id="all">
<h2>All Group</h2>
<div>sort <select id="sort"><option value="app">app name</option><option value="start">start time</option></select>
<label><input type="checkbox" id="desc">desc</label>
<button id="refresh">refresh</button>
<label><input type="checkbox" id="auto">auto every</label> <input id="interval" type="number" min="1" value="1" style="width:4em"> s</div>
<table><thead><tr><th>#</th><th>app</th><th>stream</th><th>video codec</th><th>width</th><th>height</th><th>audio codec</th>
<th>pub session</th><th>remote addr</th><th>start time</th><th>read bytes</th><th>read kbit/s</th><th>wrote bytes</th>
<th>write kbit/s</th><th>subs</th></tr></thead><tbody id="groups"></tbody></table>
</div>
<div id="group"><h2 id="gtitle"></h2><button id="back">back</button><div id="gcodec"></div>
<h3>pub</h3><table id="gpub"></table><h3>pull</h3><table id="gpull"></table>
<h3>subs</h3><table><thead><tr><th data-k="session_id">session</th><th data-k="protocol">protocol</th>
<th data-k="remote_addr">remote addr</th><th data-k="start_time">start time</th><th data-k="wrote_bytes_sum">wrote bytes</th>
<th data-k="write_bitrate_kbits">write kbit/s</th></tr></thead><tbody id="gsubs"></tbody></table></div>
<script>
const q=new URLSearchParams(location.search);const $=id=>document.getElementById(id);
if(q.get('sort')==='start')$('sort').value='start';if(q.get('desc')==='1')$('desc').checked=true;
if(q.get('auto')==='1')$('auto').checked=true;if(+q.get('interval')>=1)$('interval').value=+q.get('interval');
let timer=null,current=null,subKey='session_id';
const esc=s=>String(s??'').replace(/[&<>"']/g,c=>({'&':'&amp;','<':'&lt;','>':'&gt;','"':'&quot;',"'":'&#39;'}[c]));
const cell=v=>'<td>'+esc(v)+'</td>';
function sorted(list){const k=$('sort').value,d=$('desc').checked?-1:1;return list.slice().sort((a,b)=>{
 const x=k==='start'?(a.pub||{}).start_time||'':a.app_name||'',y=k==='start'?(b.pub||{}).start_time||'':b.app_name||'';
 if(x!==y)return x<y?-d:d;return (a.stream_name<b.stream_name?-1:a.stream_name>b.stream_name?1:0)*d;});}
async function loadAll(){const r=await fetch('/api/stat/all_group');const j=await r.json();const list=(j&&j.data)||[];
 $('groups').innerHTML=sorted(list).map((g,i)=>{const p=g.pub||{};return '<tr class="g" data-s="'+esc(g.stream_name)+'">'+
 cell(i+1)+cell(g.app_name)+cell(g.stream_name)+cell(g.video_codec)+cell(g.video_width)+cell(g.video_height)+cell(g.audio_codec)+
 cell(p.session_id)+cell(p.remote_addr)+cell(p.start_time)+cell(p.read_bytes_sum)+cell(p.read_bitrate_kbits)+
 cell(p.wrote_bytes_sum)+cell(p.write_bitrate_kbits)+cell((g.subs||[]).length)+'</tr>';}).join('');
 for(const tr of document.querySelectorAll('tr.g'))tr.onclick=()=>openGroup(tr.dataset.s);}
function kv(t,o){t.innerHTML=Object.entries(o||{}).map(([k,v])=>'<tr>'+cell(k)+cell(v)+'</tr>').join('');}
async function loadGroup(){const r=await fetch('/api/stat/group?stream_name='+encodeURIComponent(current));const j=await r.json();
 if(!j||j.code!==0){$('gcodec').textContent=(j&&j.msg)||'error';return;}const g=j.data;
 $('gcodec').textContent='video '+g.video_codec+' '+g.video_width+'x'+g.video_height+', audio '+g.audio_codec;
 kv($('gpub'),g.pub);kv($('gpull'),g.pull);
 $('gsubs').innerHTML=(g.subs||[]).slice().sort((a,b)=>a[subKey]<b[subKey]?-1:a[subKey]>b[subKey]?1:0).map(s=>'<tr>'+
 cell(s.session_id)+cell(s.protocol)+cell(s.remote_addr)+cell(s.start_time)+cell(s.wrote_bytes_sum)+cell(s.write_bitrate_kbits)+'</tr>').join('');}
function tick(){current?loadGroup():loadAll();}
function arm(){if(timer)clearInterval(timer);timer=null;if($('auto').checked)timer=setInterval(tick,Math.max(1,+$('interval').value||1)*1000);}
function openGroup(s){current=s;$('gtitle').textContent=s;$('all').style.display='none';$('group').style.display='block';tick();}
$('back').onclick=()=>{current=null;$('group').style.display='none';$('all').style.display='block';tick();};
for(const th of document.querySelectorAll('#group th[data-k]'))th.onclick=()=>{subKey=th.dataset.k;loadGroup();};
$('refresh').onclick=tick;$('sort').onchange=tick;$('desc').onchange=tick;$('auto').onchange=arm;$('interval').onchange=arm;
tick();arm();
</script></body></html>
)HTML";

constexpr std::string_view kApiList = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>API List</title></head><body>
<h1>API List</h1>
<ul>
<li><a href="/api/health">/api/health</a></li>
<li><a href="/api/groups">/api/groups</a></li>
<li><a href="/api/groups/:streamName">/api/groups/:streamName</a></li>
<li><a href="/api/groups/:streamName/snapshot?download=false">/api/groups/:streamName/snapshot?download=false</a></li>
<li><a href="/api/ctrl/rtp_dump?stream_name=34020000001320000001_34020000001320000001&amp;wait=45">/api/ctrl/rtp_dump?stream_name=34020000001320000001_34020000001320000001&amp;wait=45</a></li>
<li><a href="/api/whep?streamid=test110">/api/whep?streamid=test110</a></li>
</ul>
</body></html>
)HTML";

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// Fills {{.Key}} from vars (absent keys give nothing); the error text for a broken action.
std::expected<std::string, std::string> Execute(std::string_view tpl, const std::map<std::string, std::string>& vars) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    auto open = tpl.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(tpl.substr(i));
      return out;
    }
    auto close = tpl.find("}}", open);
    if (close == std::string_view::npos) return std::unexpected("template: webUI: unclosed action");
    std::string_view key = tpl.substr(open + 2, close - open - 2);
    if (!key.starts_with(".")) return std::unexpected(fmt::format("template: webUI: bad action {}", key));
    out.append(tpl.substr(i, open - i));
    if (auto it = vars.find(std::string(key.substr(1))); it != vars.end()) out += HtmlEscape(it->second);
    i = close + 2;
  }
}

}  // namespace

void webUIHandler(const Env& e, http::Context& c) {
  auto info = e.obs.StatMorvoInfo();
  std::map<std::string, std::string> vars{{"ServerID", info.ServerId},         {"MorvoVersion", info.MorvoVersion},
                                          {"ApiVersion", info.ApiVersion},     {"NotifyVersion", info.NotifyVersion},
                                          {"WebUiVersion", info.WebUiVersion}, {"StartTime", info.StartTime}};
  std::string_view bin = info.BinInfo;
  while (!bin.empty()) {
    auto cut = bin.find(". ");
    std::string_view piece = bin.substr(0, cut);
    bin = cut == std::string_view::npos ? std::string_view{} : bin.substr(cut + 2);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view v = piece.substr(eq + 1);
    if (v.ends_with('.')) v.remove_suffix(1);
    vars[std::string(piece.substr(0, eq))] = std::string(v);
  }
  auto page = Execute(kWebUI, vars);
  if (!page) {
    Log().Errorf("invaild html template: {}", page.error());
    c.Status(200);
    c.Writer().WriteHeaderNow();
    return;
  }
  c.Data(200, "text/html; charset=utf-8", *page);
}

void apiList(http::Context& c) { c.Data(200, "text/html", kApiList); }

}  // namespace api::handlers
