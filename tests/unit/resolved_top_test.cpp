// The shortcut a listing takes when all names of a directory share one top path must agree
// with the top path of each name, for every way shares can lie in one another.
#include "access/resolved_top.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "paths/mul_path_mgr.h"
#include "tavu_process.h"

using tavu::MulPathMgr;
using tavu::ResolvedTop;

namespace {

std::string resolved(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

}  // namespace

TEST(ResolvedTop, EntriesShareTopAgreesWithEachName) {
  tavutest::TempDir tmp;
  const std::string t = resolved(tmp.path());
  tmp.mkdir("data/sub/deeper");
  tmp.mkdir("data/inner/x");
  tmp.mkdir("other");
  const std::string data = t + "/data", inner = t + "/data/inner", other = t + "/other";

  struct Dir {
    std::string path;
    bool shared;      // all names share one top path
    std::string top;  // that top path
  };
  struct Case {
    std::vector<std::string> shares;
    std::vector<Dir> dirs;
  };
  const std::vector<Case> cases = {
      {{data},
       {{data, false, ""},
        {data + "/sub", true, "sub"},
        {data + "/sub/deeper", true, "sub"},
        {t, false, ""},
        {"/", false, ""}}},
      {{data, other},
       {{data, true, "data"},
        {data + "/sub", true, "data"},
        {other, true, "other"},
        {t, false, ""}}},
      // A share inside another: the first share that holds a path decides its top path, so
      // the parent's names share one only when the parent comes first.
      {{data, inner},
       {{data, true, "data"},
        {data + "/sub", true, "data"},
        {inner, true, "data"},
        {inner + "/x", true, "data"}}},
      {{inner, data}, {{data, false, ""}, {inner, true, "inner"}, {data + "/sub", true, "data"}}},
      {{"/"}, {{"/", false, ""}, {data, true, t.substr(1, t.find('/', 1) - 1)}}},
  };
  const std::vector<std::string> names = {"a", "inner", "sub", "x", "zz", "data"};
  for (const Case& c : cases) {
    MulPathMgr mgr;
    mgr.SubRootPaths = c.shares;
    const ResolvedTop r(mgr);
    for (const Dir& d : c.dirs) {
      std::optional<std::string> top;
      const bool shared = r.entriesShareTop(d.path, top);
      EXPECT_EQ(shared, d.shared) << d.path << " shares " << c.shares.size();
      if (!shared) continue;
      EXPECT_EQ(top, d.top) << d.path;
      for (const std::string& n : names) {
        const std::string child = d.path == "/" ? "/" + n : d.path + "/" + n;
        EXPECT_EQ(r.topOfResolved(child), top) << child;
      }
    }
  }
}
