// The records of resumable uploads: who sees which, the limits, expiry, and what a restart
// reads back from the state folder.
#include "tus/upload_store.h"

#include <gtest/gtest.h>

#include <string>

#include "tavu_process.h"
#include "test_helpers.h"

namespace {

using tavu::tus::Owner;
using tavu::tus::UploadRecord;
using tavu::tus::UploadStore;

// The newlines in folder and name would break a line-based record if written raw, and the length
// exceeds 32 bits (4294967295), so a narrower field would show up after a reload.
UploadRecord recordOf(const std::string& account, const std::string& address,
                      const std::string& dir) {
  UploadRecord r;
  r.account = account;
  r.address = address;
  r.folder = "/docs/\nnew line";
  r.dirPath = dir;
  r.name = "a b\n.txt";
  r.temp = ".tavu-tus-00ff.part";
  r.length = 12345678901;
  r.overwrite = true;
  return r;
}

TEST(UploadStore, OwnersSeeOnlyTheirOwn) {
  UploadStore store;
  UploadRecord anna = recordOf("anna", "", "/x");
  UploadRecord guest = recordOf("", "10.0.0.1", "/x");
  ASSERT_EQ(store.add(anna, 1000), UploadStore::Added::Added);
  ASSERT_EQ(store.add(guest, 1000), UploadStore::Added::Added);
  // add writes the new id into the record passed to it, which is how the later calls can name the
  // upload.
  EXPECT_EQ(anna.id.size(), 32u);
  EXPECT_NE(anna.id, guest.id);
  struct Case {
    const UploadRecord* r;
    Owner who;
    bool sees;
  };
  // A named account is matched by name from whatever address it comes; a guest has an empty
  // account and is matched by address. A named account at the guest's address still does not see
  // the guest's upload.
  const std::vector<Case> cases = {
      {&anna, {"anna", ""}, true},           {&anna, {"anna", "10.0.0.9"}, true},
      {&anna, {"ben", ""}, false},           {&anna, {"", ""}, false},
      {&guest, {"", "10.0.0.1"}, true},      {&guest, {"", "10.0.0.2"}, false},
      {&guest, {"anna", "10.0.0.1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r->account + " / " + c.who.account + "@" + c.who.address);
    EXPECT_EQ(store.find(c.r->id, c.who, 1000).has_value(), c.sees);
    UploadStore::Claim claim = store.claim(c.r->id, c.who, 1000, nullptr);
    // A stranger gets Gone, not a separate refusal, so the answer does not reveal that the upload
    // exists.
    EXPECT_EQ(claim, c.sees ? UploadStore::Claim::Claimed : UploadStore::Claim::Gone);
    // One request at a time writes an upload's data.
    if (c.sees) EXPECT_EQ(store.claim(c.r->id, c.who, 1000, nullptr), UploadStore::Claim::Busy);
    // Without this release the next row that may see the same upload would get Busy instead of
    // Claimed.
    if (c.sees) store.release(c.r->id, 0);
  }
}

TEST(UploadStore, LimitsPerOwnerAndInAll) {
  UploadStore store;
  // Two uploads per owner, three in all, and a lifetime of 60. The fourth add below is the third
  // to succeed, so anna is turned away though she has none of her own.
  store.setLimits({2, 3, 60});
  auto add = [&](const std::string& account, const std::string& address) {
    UploadRecord r = recordOf(account, address, "/x");
    return store.add(r, 1000);
  };
  EXPECT_EQ(add("", "10.0.0.1"), UploadStore::Added::Added);
  EXPECT_EQ(add("", "10.0.0.1"), UploadStore::Added::Added);
  EXPECT_EQ(add("", "10.0.0.1"), UploadStore::Added::OwnerFull);
  EXPECT_EQ(add("", "10.0.0.2"), UploadStore::Added::Added);  // each guest address on its own
  EXPECT_EQ(add("anna", ""), UploadStore::Added::AllFull);
}

TEST(UploadStore, UntouchedRecordsExpireUnlessClaimed) {
  UploadStore store;
  store.setLimits({10, 10, 60});
  UploadRecord a = recordOf("anna", "", "/x"), b = recordOf("anna", "", "/x");
  ASSERT_EQ(store.add(a, 1000), UploadStore::Added::Added);
  ASSERT_EQ(store.add(b, 1000), UploadStore::Added::Added);
  // Added at 1000 with a lifetime of 60, so 1060 is the last moment the record is found; at 1061
  // find hides it even before a sweep removes it.
  EXPECT_EQ(store.expiresAt(a), 1060);
  const Owner anna{"anna", ""};
  ASSERT_EQ(store.claim(b.id, anna, 1000, nullptr), UploadStore::Claim::Claimed);
  EXPECT_TRUE(store.find(a.id, anna, 1060));
  EXPECT_FALSE(store.find(a.id, anna, 1061));
  EXPECT_EQ(store.sweep(1061), 1u);  // b is being written: it stays
  EXPECT_TRUE(store.find(b.id, anna, 1061));
  // Releasing restarts the lifetime from the time given: 1100 + 60 keeps b until 1160, and the
  // sweep at 1161 takes it.
  store.release(b.id, 1100);
  EXPECT_TRUE(store.find(b.id, anna, 1160));
  EXPECT_EQ(store.sweep(1161), 1u);
  EXPECT_FALSE(store.find(b.id, anna, 1161));
}

TEST(UploadStore, RecordsSurviveARestart) {
  tavutest::TempDir state, folder;
  const std::string dir = state.file("uploads");
  UploadRecord kept = recordOf("", "10.0.0.1", folder.path());
  UploadRecord old = recordOf("anna", "", folder.path());
  old.temp = ".tavu-tus-aa.part";
  // Stands for the data received so far; it lies in the target folder, not in the state folder,
  // and must go when its record expires.
  folder.write(old.temp, "data");
  {
    UploadStore store;
    store.setLimits({10, 10, 60});
    ASSERT_EQ(store.open(dir, 1000), std::nullopt);
    ASSERT_EQ(store.add(kept, 1000), UploadStore::Added::Added);
    // Added at 900, this one ends at 960, well before the reopening at 1061.
    ASSERT_EQ(store.add(old, 900), UploadStore::Added::Added);
    // Moves the end of kept from 1060 to 1070. If the new time were not written to disk, the
    // record would count as expired at 1061.
    store.release(kept.id, 1010);
  }
  // What is no record: a half-written one, another file.
  state.write("uploads/" + std::string(32, 'a'), "tus-upload 1\nid ");
  // Neither this file nor the half-written record may make open fail.
  state.write("uploads/notes", "x");
  UploadStore again;
  again.setLimits({10, 10, 60});
  ASSERT_EQ(again.open(dir, 1061), std::nullopt);
  std::optional<UploadRecord> r = again.find(kept.id, {"", "10.0.0.1"}, 1061);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->folder, kept.folder);
  EXPECT_EQ(r->dirPath, kept.dirPath);
  EXPECT_EQ(r->name, kept.name);
  EXPECT_EQ(r->temp, kept.temp);
  EXPECT_EQ(r->length, kept.length);
  EXPECT_EQ(r->overwrite, kept.overwrite);
  EXPECT_EQ(r->touched, 1010);
  // The one that expired while the server was down went with its data; nothing else is left.
  EXPECT_FALSE(again.find(old.id, {"anna", ""}, 1061));
  EXPECT_EQ(tavutest::tree(folder.path()), std::vector<std::string>{});
  // A record's file is named by its id, and both stray files are gone as well.
  EXPECT_EQ(tavutest::tree(dir), std::vector<std::string>{kept.id});
}

}  // namespace
