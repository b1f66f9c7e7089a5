// Text notes: creating a small text file, and replacing the content of one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
namespace fs = std::filesystem;

namespace {

// A byte-for-byte comparison with this text fails if the server turns CRLF into LF, re-encodes the
// two-byte character, expands the tab or adds a final newline.
const std::string kNoteText = "line one\r\nzweite Zeile \xc3\xa4\r\n\tend";

}  // namespace

// One server handles all cases in turn. Each case finds its new file by comparing the listing of
// the share before and after the request, so a name the server makes up needs no prediction.
TEST(NewText, CreatesTheFile) {
  TempDir share;
  share.mkdir("sub/dir");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();

  struct Case {
    std::string title, filepath;
    std::string dir;  // relative to the share, where the file lands
  };
  // A filepath is percent-decoded by the server even inside a multipart body, and a backslash
  // counts as a separator: "sub%5Cdir" lands in sub/dir. A title is not decoded, so "100%.txt"
  // keeps its percent sign instead of failing as a broken escape.
  const std::vector<Case> cases = {
      {"notes", "", ""},
      {"\xe6\x97\xa5\xe8\xa8\x98", "%2Fsub%2Fdir", "sub/dir"},  // a title is taken as sent
      {"100%.txt", "sub", "sub"},
      {"", "sub%5Cdir", "sub/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + " in " + c.filepath);
    // Taken anew for each case, because the files of earlier cases stay in the share: "notes"
    // already belongs to the second case's starting point.
    const auto before = tree(share.path());
    auto r = sendMultipart(s.port(), "POST", "/tavu/newtext",
                           {{"title", c.title}, {"text", kNoteText}, {"filepath", c.filepath}});
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "");
    auto after = tree(share.path());
    std::vector<std::string> added;
    // std::set_difference needs both ranges sorted the same way, so this relies on tree()
    // returning its names in order.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    // An assertion rather than an expectation, because added[0] is read below and does not exist
    // when the list is empty.
    ASSERT_EQ(added.size(), 1u);
    std::string name = fs::path(added[0]).filename().string();
    EXPECT_EQ(fs::path(added[0]).parent_path().string(), c.dir);
    if (c.title.empty()) {
      // Only the shape of a generated name can be checked, as its digits depend on when the
      // request ran. regex_match must cover the whole name, so extra text at either end fails too.
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(text-\d{8}-\d{6}\.txt)"))) << name;
    } else {
      EXPECT_EQ(name, c.title);
    }
    EXPECT_EQ(readFile(share.file(added[0])), kNoteText);
    // The umask takes bits away from 0644: with 022 the file has 0644, with 077 it has 0600.
    EXPECT_EQ(modeOf(share.file(added[0])), 0644 & ~currentUmask());
    // The log line quotes the name really used, so for an empty title it holds the generated one.
    // It comes by another way than the reply and may arrive later, hence the wait.
    EXPECT_TRUE(s.waitForOutput("127.0.0.1 - user() create a text file:'" + name + "'\r\n"));
  }
}

// The share lies one level below root, so comparing the listing of root also shows a file created
// beside the share.
TEST(NewText, Refusals) {
  TempDir root;
  std::string sharePath = root.mkdir("share");
  root.write("share/taken", "keep me");
  TavuServer s({"--path=" + sharePath});
  ASSERT_TRUE(s.ready()) << s.err();
  const auto before = tree(root.path());

  struct Case {
    Fields fields;
    int status;
    std::string reply;
  };
  // Malformed fields give 400, a folder that leaves the share gives 403, and a file that cannot be
  // opened gives 500. "..%2F.." is judged after decoding, as "../..", while the encoded NUL in
  // "..%00" makes it malformed before the dot-dot counts.
  const std::vector<Case> cases = {
      {{{"title", "a"}, {"text", ""}, {"filepath", ""}}, 400, kInvalid},
      {{{"title", "a"}, {"filepath", ""}}, 400, kInvalid},
      {{{"title", "a/b"}, {"text", "x"}, {"filepath", ""}}, 400, kInvalid},
      {{{"title", "a\\b"}, {"text", "x"}, {"filepath", ""}}, 400, kInvalid},
      {{{"title", ".."}, {"text", "x"}, {"filepath", ""}}, 400, kInvalid},
      {{{"title", "."}, {"text", "x"}, {"filepath", ""}}, 400, kInvalid},
      {{{"title", "a"}, {"text", "x"}, {"filepath", "%zz"}}, 400, kInvalid},
      {{{"title", "a"}, {"text", "x"}, {"filepath", "..%00"}}, 400, kInvalid},
      {{{"title", "a"}, {"text", "x"}, {"filepath", "..%2F.."}}, 403, kForbidden},
      {{{"title", "a"}, {"text", ""}, {"filepath", ".."}}, 403, kForbidden},  // before the text
      {{{"title", "taken"}, {"text", "x"}, {"filepath", ""}}, 500, kInternal},
      {{{"title", "a"}, {"text", "x"}, {"filepath", "nosuch"}}, 500, kInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fieldsText(c.fields));
    auto r = sendMultipart(s.port(), "POST", "/tavu/newtext", c.fields);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(tree(root.path()), before);
  // The listing holds names only, so overwritten content would not show there and has to be read
  // separately.
  EXPECT_EQ(readFile(sharePath + "/taken"), "keep me");
  // This error shows that creation is exclusive: an existing file makes the open fail instead of
  // being truncated. The next line shows that a missing folder is not created on the way.
  EXPECT_TRUE(waitForDebugLine(s, "os.OpenFile(" + sharePath + "/taken) fail: File exists\r\n"));
  EXPECT_TRUE(waitForDebugLine(
      s, "os.OpenFile(" + sharePath + "/nosuch/a) fail: No such file or directory\r\n"));
  EXPECT_EQ(s.out().find("create a text file"), std::string::npos);
}

// With several shares the top level is no real directory, so an empty filepath has nowhere to put
// a file and gets 403. The first path element picks the share: "%2Fmusic" decodes to "/music" and
// the file lands in music/a.
TEST(NewText, RootOfSeveralSharedDirectories) {
  TempDir root;
  std::string docs = root.mkdir("docs");
  std::string music = root.mkdir("music");
  TavuServer s({"--path=" + docs + "|" + music});
  ASSERT_TRUE(s.ready()) << s.err();
  auto r = sendMultipart(s.port(), "POST", "/tavu/newtext",
                         {{"title", "a"}, {"text", "x"}, {"filepath", ""}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kForbidden);
  r = sendMultipart(s.port(), "POST", "/tavu/newtext",
                    {{"title", "a"}, {"text", "x"}, {"filepath", "%2Fmusic"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(tree(root.path()), (std::vector<std::string>{"docs", "music", "music/a"}));
}

TEST(UpdateText, ReplacesTheContentKeepingTheMode) {
  TempDir share;
  // The old content is longer than the new one, so a write without truncation would show: "short"
  // over the first five bytes leaves "shorth longer old content".
  std::string note = share.write("sub/note.txt", "a much longer old content\r\n");
  std::string accented = share.write("n\xc3\xa9.txt", "old");
  // Neither mode is one that a newly created 0644 file would get under the usual umask of 022, so
  // a file replaced by a fresh one would be noticed.
  fs::permissions(note, fs::perms(0640));
  fs::permissions(accented, fs::perms(0604));
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();

  struct Case {
    std::string filepath, filename;
    std::string file;  // the real file
    mode_t mode;
    std::string logged;
  };
  // Unlike the title of a new text, the filename here is percent-decoded, and the log line carries
  // the decoded name.
  const std::vector<Case> cases = {
      {"sub", "note.txt", note, 0640, "note.txt"},
      {"", "n%C3%A9.txt", accented, 0604, "n\xc3\xa9.txt"},  // the name arrives encoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    auto r = sendMultipart(s.port(), "POST", "/tavu/updatetext",
                           {{"filepath", c.filepath}, {"filename", c.filename}, {"text", "short"}});
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(readFile(c.file), "short");
    EXPECT_EQ(modeOf(c.file), c.mode);
    EXPECT_TRUE(s.waitForOutput("127.0.0.1 - user() update text file:'" + c.logged + "'\r\n"));
  }
  EXPECT_EQ(tree(share.path()), (std::vector<std::string>{"n\xc3\xa9.txt", "sub", "sub/note.txt"}));
}

TEST(UpdateText, Refusals) {
  TempDir root;
  std::string sharePath = root.mkdir("share");
  root.write("share/note.txt", "unchanged");
  root.write("share/dir/x", "x");
  root.write("outside.txt", "outside");
  // The link is inside the share but its target is not. Writing through it would change
  // outside.txt, which is read again at the end.
  fs::create_symlink(root.file("outside.txt"), sharePath + "/link.txt");
  TavuServer s({"--path=" + sharePath});
  ASSERT_TRUE(s.ready()) << s.err();
  const auto before = tree(root.path());

  struct Case {
    Fields fields;
    int status;
    std::string reply;
  };
  // The filename is decoded before it is checked, so "a%2Fb" is refused for its separator. An
  // empty text together with a folder outside the share still gives 403, so the folder is judged
  // first. A missing file gives 500, because an update does not create one.
  const std::vector<Case> cases = {
      {{{"filepath", ""}, {"filename", "note.txt"}, {"text", ""}}, 400, kInvalid},
      {{{"filepath", ""}, {"filename", "note.txt"}}, 400, kInvalid},
      {{{"filepath", ""}, {"filename", "a%2Fb"}, {"text", "x"}}, 400, kInvalid},
      {{{"filepath", ""}, {"filename", "..%5Cb"}, {"text", "x"}}, 400, kInvalid},
      {{{"filepath", ""}, {"filename", ".."}, {"text", "x"}}, 400, kInvalid},
      {{{"filepath", ""}, {"filename", ""}, {"text", "x"}}, 400, kInvalid},
      {{{"filepath", ""}, {"filename", "%zz"}, {"text", "x"}}, 400, kInvalid},
      {{{"filepath", "%zz"}, {"filename", "note.txt"}, {"text", "x"}}, 400, kInvalid},
      {{{"filepath", "..%2F.."}, {"filename", "outside.txt"}, {"text", "x"}}, 403, kForbidden},
      {{{"filepath", ".."}, {"filename", "outside.txt"}, {"text", ""}}, 403, kForbidden},
      {{{"filepath", ""}, {"filename", "missing.txt"}, {"text", "x"}}, 500, kInternal},
      {{{"filepath", "nosuch"}, {"filename", "note.txt"}, {"text", "x"}}, 500, kInternal},
      {{{"filepath", ""}, {"filename", "dir"}, {"text", "x"}}, 500, kInternal},
      {{{"filepath", ""}, {"filename", "link.txt"}, {"text", "x"}}, 500, kInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fieldsText(c.fields));
    auto r = sendMultipart(s.port(), "POST", "/tavu/updatetext", c.fields);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(tree(root.path()), before);
  EXPECT_EQ(readFile(sharePath + "/note.txt"), "unchanged");
  EXPECT_EQ(readFile(root.file("outside.txt")), "outside");
  // A regular file put in the place of the link would keep the same name in the listing, so the
  // type is checked on its own.
  EXPECT_TRUE(fs::is_symlink(sharePath + "/link.txt"));
  EXPECT_TRUE(waitForDebugLine(
      s, "os.OpenFile(" + sharePath + "/missing.txt) fail: No such file or directory\r\n"));
  EXPECT_EQ(s.out().find("update text file"), std::string::npos);
}

// An edit changes the content of the file and nothing else about it: other names of the same
// file see the new text, the owner and the mode stay, and no temporary name is left behind.
void expectEditedInPlace(const TavuServer& s, const TempDir& share, const std::string& filepath,
                         const std::string& filename, const std::string& alsoSeenAs = {}) {
  // An empty filepath must not add a slash, so "" and "linked.txt" give "linked.txt", while
  // "closed" and "note.txt" give "closed/note.txt".
  std::string file = share.file(filepath.empty() ? filename : filepath + "/" + filename);
  std::vector<std::string> names = tree(share.path());
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  auto r = sendMultipart(s.port(), "POST", "/tavu/updatetext",
                         {{"filepath", filepath}, {"filename", filename}, {"text", "new"}});
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(readFile(file), "new");
  // A second hard link tells writing in place from replacing: if a new file were renamed over the
  // first name, the second name would still lead to the old content.
  if (!alsoSeenAs.empty()) EXPECT_EQ(readFile(alsoSeenAs), "new");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(tree(share.path()), names);
}

TEST(UpdateText, TheFileStaysTheSameFile) {
  TempDir share;
  std::string linked = share.write("linked.txt", "old linked content");
  fs::create_hard_link(linked, share.file("second-name.txt"));
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  expectEditedInPlace(s, share, "", "linked.txt", share.file("second-name.txt"));
}

// Only root can give a file to another account, so this case needs root.
TEST(UpdateText, FileOfAnotherAccountKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another account";
  TempDir share;
  std::string owned = share.write("owned.txt", "old owned content");
  // chown() takes plain numbers, so no account with this id has to exist.
  ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  expectEditedInPlace(s, share, "", "owned.txt");
}

// A directory that takes no new files does not stop the edit of a file that may be written.
TEST(UpdateTextUnprivileged, DirectoryThatTakesNoNewFilesDoesNotStopTheEdit) {
  TAVU_SKIP_AS_ROOT();
  TempDir share;
  std::string closed = share.write("closed/note.txt", "old closed content");
  fs::permissions(closed, fs::perms(0666));
  // Opening an existing file for writing needs only search permission on its directory, while
  // creating or renaming an entry needs write permission. With 0555 an edit by way of a temporary
  // file beside the note would fail. The mode is set last, since the note had to be created first.
  fs::permissions(share.file("closed"), fs::perms(0555));
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  expectEditedInPlace(s, share, "closed", "note.txt");
}
