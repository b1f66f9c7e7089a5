// Micro benchmarks of the functions every request runs through.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "access/authority.h"
#include "access/token.h"
#include "access/wildcard.h"
#include "api/listing.h"
#include "http/multipart.h"
#include "paths/mul_path_mgr.h"
#include "web/icons.h"
#include "webdav/lock_system.h"

namespace {

using namespace tavu;
using tavu::http::MultipartParser;
using tavu::http::PartHeaders;

// Each iteration runs all six pairs, so the reported rate is per match, not per pass over the
// table. DoNotOptimize keeps the compiler from dropping calls whose result nothing reads.
void BM_WildcardPatternMatch(benchmark::State& state) {
  // Four pairs match and two do not: "documents" has no x, and the run of a's ends in b where the
  // pattern wants a c. That last pair makes a matcher that backtracks give up star after star
  // before it can answer no.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"holiday-photos-2024", "holiday*"},
      {"holiday-photos-2024", "*photos*2024"},
      {"holiday-photos-2024", "h?liday-*-20??"},
      {"documents", "*x*"},
      {"照片和视频", "照片*"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*c"},
  };
  for (auto _ : state) {
    for (const auto& [text, pattern] : cases) {
      benchmark::DoNotOptimize(wildcard::WildcardPatternMatch(text, pattern));
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(cases.size()));
}
BENCHMARK(BM_WildcardPatternMatch);

void BM_getAccessMask_TwentyPatterns(benchmark::State& state) {
  Authority a;
  a.accounts["alice"] = "secret";
  // The root rule is the fallback: "nothing-matches" fits none of the twenty patterns and ends
  // here with "R".
  a.insertRule("alice", "/", "R");
  const char* patterns[] = {"docs*",  "photo?", "*backup*", "music", "video*",   "*.tmp",  "proj-*",
                            "share?", "a*b*c",  "team-*-x", "notes", "*archive", "build*", "src?",
                            "*old*",  "public", "in*box",   "tmp*",  "*-2024",   "logs?"};
  for (const char* p : patterns) a.insertRule("alice", p, "RW");
  // The names take different ways through the table: "music" is a literal entry, "docs-2023",
  // "photos" and "team-red-x" need a wildcard, and one falls through to the root.
  const std::vector<std::string> tops = {"docs-2023", "photos", "music", "nothing-matches",
                                         "team-red-x"};
  for (auto _ : state) {
    for (const auto& t : tops) benchmark::DoNotOptimize(a.getAccessMask("alice", t));
  }
  state.SetItemsProcessed(state.iterations() * int64_t(tops.size()));
}
BENCHMARK(BM_getAccessMask_TwentyPatterns);

// Shared directories that exist, in a temporary folder removed at exit.
struct SharedDirs {
  std::filesystem::path root;
  std::vector<std::string> dirs;
  SharedDirs() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavu-micro-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so it needs the writable buffer of
    // tmpl rather than a constant.
    root = mkdtemp(tmpl.data());
    for (const char* n : {"docs", "photos", "music", "videos"}) {
      std::filesystem::create_directories(root / n / "sub");
      dirs.push_back((root / n).string());
    }
  }
  ~SharedDirs() { std::filesystem::remove_all(root); }
};

void BM_realPath(benchmark::State& state) {
  // Declared before the managers, so it is destroyed after them and the directories exist for as
  // long as either is used. The library may call this function several times, and each call makes
  // and removes its own folder.
  SharedDirs shared;
  MulPathMgr single;
  single.initMulPathMgr({shared.dirs[0]});
  MulPathMgr multi;
  multi.initMulPathMgr(shared.dirs);
  const MulPathMgr& m = state.range(0) ? multi : single;
  const std::vector<std::string> paths = {"/", "/photos/sub/picture 1.jpg", "/docs/a/../b/./c.txt",
                                          "/nope/x"};
  for (auto _ : state) {
    for (const auto& p : paths) benchmark::DoNotOptimize(m.realPath(p));
  }
  state.SetItemsProcessed(state.iterations() * int64_t(paths.size()));
  state.SetLabel(state.range(0) ? "four shared directories" : "one shared directory");
}
BENCHMARK(BM_realPath)->Arg(0)->Arg(1);

// The reply for 10,000 entries with each entry's icon looked up; the times are all one second
// (files copied together) or each its own.
void BM_ListingWriter_10000Entries(benchmark::State& state) {
  std::vector<std::string> names, paths;
  for (int i = 0; i < 10000; ++i) {
    // Every tenth name, starting with file-0, ends in .docx, which gives 1,000 of them among 9,000
    // .txt names.
    names.push_back("file-" + std::to_string(i) + (i % 10 ? ".txt" : ".docx"));
    paths.push_back("/srv/share/folder/" + names.back());
  }
  const bool ownTimes = state.range(0) != 0;
  size_t bytes = 0;
  // Kept outside both loops so that its capacity can carry over from one icon lookup to the next.
  std::string scratch;
  for (auto _ : state) {
    std::string out;
    // Reserves 2,240,064 bytes for the 10,000 names, so the string does not regrow while entries
    // average 224 bytes or less.
    out.reserve(64 + names.size() * 224);
    appendHead(out, false, "RWD");
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out.push_back(',');
      // With own times the entries run from 1700000000 to 1700009999; otherwise all share the
      // first value.
      const time_t t = 1700000000 + (ownTimes ? static_cast<time_t>(i) : 0);
      appendEntry(out, names[i], std::nullopt, false, 1024, t,
                  icons::FileIconView(paths[i], false, "/srv/share", true, scratch), "RWD", "R",
                  false);
    }
    out += "]}";
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.SetBytesProcessed(state.iterations() * int64_t(bytes));
  state.SetLabel(ownTimes ? "a time each" : "one time for all");
}
BENCHMARK(BM_ListingWriter_10000Entries)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MultipartParser(benchmark::State& state) {
  const std::string boundary = "----formboundary7MA4YWxkTrZu0gW";
  std::string file(8 * 1024 * 1024, '\0');
  // Fills the file with varied but repeatable bytes, so every run parses the same body: i = 1
  // gives 187, the low eight bits of 2654435761 >> 13.
  for (size_t i = 0; i < file.size(); ++i) file[i] = char((i * 2654435761u) >> 13);
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"folder\"\r\n\r\n/docs\r\n--" +
                     boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     file + "\r\n--" + boundary + "--\r\n";
  const size_t chunk = size_t(state.range(0));
  for (auto _ : state) {
    size_t seen = 0;
    MultipartParser::Events ev;
    ev.partBegin = [](const PartHeaders&) { return true; };
    ev.partData = [&seen](std::string_view d) {
      seen += d.size();
      return true;
    };
    ev.partEnd = [] { return true; };
    MultipartParser p(boundary, ev);
    // The last piece may be shorter, as substr stops at the end. The body is slightly over 8 MiB,
    // so 16 KiB pieces take 513 feeds and 1 MiB pieces take 9.
    for (size_t at = 0; at < body.size(); at += chunk) {
      p.feed(std::string_view(body).substr(at, chunk));
    }
    // The 5 is the length of "/docs", the value of the folder part, since partData counts the
    // bytes of both parts. A parser that lost or added a byte would fail here instead of posting a
    // good time.
    if (!p.finish() || seen != file.size() + 5) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(state.iterations() * int64_t(body.size()));
}
BENCHMARK(BM_MultipartParser)
    ->Arg(16 * 1024)
    ->Arg(256 * 1024)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMillisecond);

void BM_TokenVerification(benchmark::State& state) {
  setTokenKey("0123456789abcdef");
  Authority a;
  a.accounts["alice"] = "secret";
  // A fixed time is used both to make and to check the token, so it cannot expire however long the
  // loop runs.
  const int64_t now = 1700000000;
  const std::string token = createToken("alice", 60, now);
  // Checked once before timing, because a refused token would otherwise have the loop measure the
  // refusal path.
  if (getAccountFromToken(token, a, now) != "alice") state.SkipWithError("token refused");
  for (auto _ : state) benchmark::DoNotOptimize(getAccountFromToken(token, a, now));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenVerification);

// What every WebDAV change asks the lock table (the locks in the way of a PUT), with the
// table empty and holding 20,000 locks of others, each on a file of its own.
void BM_LockConflicts(benchmark::State& state) {
  // The limits leave room for the largest run: 20,000 locks stay below both 100000 caps, and each
  // file holds just one of its 32.
  webdav::LockSystem locks({.perResource = 32, .perPrincipal = 100000, .total = 100000});
  for (int64_t i = 0; i < state.range(0); ++i)
    locks.grant({"many/f" + std::to_string(i), false, webdav::LockScope::Shared, "", 3600, "x"});
  const std::vector<std::string> none;
  // The path asked about lies outside "many", so none of the granted locks is on it and the two
  // runs differ only in how full the table is.
  for (auto _ : state) benchmark::DoNotOptimize(locks.conflicts("docs/report.txt", false, none));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockConflicts)->Arg(0)->Arg(20000);

}  // namespace
