#pragma once
// The top path of the entry a real path really reaches once symbolic links are followed. A
// link inside one shared entry may lead into another (pub/tosecret -> ../secret); judging
// the request by the entry its text names would let the link carry the rights of the first
// entry over to the second. What a link reaches outside every shared directory is the
// machine owner's choice and keeps the top path its text names.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/state_dir.h"
#include "fs/unique_fd.h"

namespace tavu {

class MulPathMgr;

// Whether the last element of a path is followed when it is a link: reading, listing and
// writing into a path reach what the link leads to, while a rename or a removal acts on the
// link itself.
enum class FinalLink { Follow, AsEntry };

// What a resolution reached, held open: the judgement is made on `path`, and whatever acts on
// the entry afterwards goes through `fd` (or opens `path` refusing links), so a link swapped in
// after the judgement is never followed.
struct Reached {
  // The path with every link followed, elements that do not exist kept as written: no link
  // lies on it where it exists.
  std::string path;
  // O_PATH descriptor of the deepest existing element of `path`: the entry itself when
  // `whole`, else the directory the missing elements would lie in.
  fs::UniqueFd fd;
  bool whole = false;
  // How many elements at the end of `path` do not exist (0 when `whole`): with 1, `fd` is the
  // directory the entry is (or would be) in.
  int missing = 0;
};

// A regular file of a share, opened for reading.
struct ReadOpened {
  fs::UniqueFd fd;  // O_RDONLY | O_NONBLOCK
  struct stat st {};
  std::string resolved;  // its path, link-free
  std::string top;       // topOfResolved(resolved)
};

class ResolvedTop {
 public:
  // Resolves the shared directories themselves (a share may be configured through a link),
  // once per thread for a given table; a share that cannot be resolved is left out.
  explicit ResolvedTop(const MulPathMgr& mgr);

  // The path with every link followed (the last element as `final` says), elements that do
  // not exist yet kept as written; nullopt when the resolution fails for another reason than
  // a missing element. `known`, when given, receives what a stat of the whole path shows
  // when it exists and holds no link (else it is left as it was).
  static std::optional<std::string> resolve(const std::string& real, FinalLink final,
                                            std::optional<struct stat>* known = nullptr);
  // The same, keeping what was opened on the way; nullopt as for resolve (errno says why).
  static std::optional<Reached> reach(const std::string& real, FinalLink final);

  // The entry `real` (absolute and clean) names, opened for reading by one open that refuses
  // every link: a regular file (a stat tells before it is opened) in a share, with no link or
  // magic link on the way, the share's own path included, outside the state folder. nullopt for
  // anything else (nothing opened stays open): the general resolution then judges the path, with
  // its answers for every other case. No descriptor of a share is held between requests, so a
  // shared disk can be unmounted, and a share moved away is not served from where it went.
  std::optional<ReadOpened> openRegularToRead(const std::string& real) const;

  // The top path of a resolved path: the base name of the shared directory that holds it
  // with several shares, its first element below the share (or "/") with one; nullopt when
  // it lies in no shared directory.
  std::optional<std::string> topOfResolved(std::string_view resolved) const;

  // Whether every name directly inside the resolved directory `dir` has one and the same
  // topOfResolved (stored in `top` then): true below the first level of a share, false where
  // the names are top paths themselves or another share lies inside `dir`.
  bool entriesShareTop(std::string_view dir, std::optional<std::string>& top) const;

  // The top path of what `real` reaches. When that lies outside every shared directory, the
  // top path of the deepest directory on the way that is still inside one: a link out of the
  // shares that is reached through a link into another entry is judged by that entry.
  // nullopt when nothing on the way is inside a shared directory. `stateReach`, when given,
  // receives where `real` leads with respect to the server's own state folder, from the same
  // resolution (a path that cannot be resolved is judged as written). `known` as for resolve.
  // `reached`, when given, receives what the resolution opened (nullopt when it failed).
  std::optional<std::string> topOf(const std::string& real, FinalLink final,
                                   fs::StateDirReach* stateReach = nullptr,
                                   std::optional<struct stat>* known = nullptr,
                                   std::optional<Reached>* reached = nullptr) const;

 private:
  struct Share {
    std::string resolved;
    std::string name;  // the base name clients use for it with several shares
    std::string root;  // as configured, the way real paths spell it
  };
  std::shared_ptr<const std::vector<Share>> shares_;
  bool multi_ = false;
};

}  // namespace tavu
