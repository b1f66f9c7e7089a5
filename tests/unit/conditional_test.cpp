/*
 * Checks how the conditional headers of a request, weighed against a file's time and entity tag,
 * lead to an answer. Each test fills a Conditions by hand and passes it to evaluatePreconditions,
 * notModifiedSince or ifRangeHolds together with the modification time. Conditions only views its
 * texts, so the strings behind it have to live until the call is over. The first tests pass no
 * entity tag; the last one repeats the tag lists and If-Range with one.
 */
#include "http/conditional.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using tavu::http::Conditions;
using tavu::http::evaluatePreconditions;
using tavu::http::ifRangeHolds;
using tavu::http::notModifiedSince;
using tavu::http::Precondition;

// The same second as kAt; kBefore and kAfter lie one second to either side, so a comparison off by
// one shows up. The four constants have to change together.
constexpr time_t kMtime = 1700000000;
const std::string kAt = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
const std::string kAfter = "Tue, 14 Nov 2023 22:13:21 GMT";

TEST(Conditional, Preconditions) {
  struct Case {
    std::string what;
    Conditions c;
    // Zero stands for an unknown time, and date conditions are then ignored.
    time_t mtime;
    Precondition want;
  };
  const auto go = Precondition::Proceed;
  const auto same = Precondition::NotModified;
  const auto fail = Precondition::Failed;
  // A Conditions without getOrHead stands for a method such as POST: If-Modified-Since is then
  // ignored, and a matching If-None-Match gives Failed instead of NotModified. With no entity tag
  // passed, a listed tag matches nothing, while a star still matches.
  const std::vector<Case> cases = {
      {"none", {.getOrHead = true}, kMtime, go},
      {"IMS at", {.ifModifiedSince = kAt, .getOrHead = true}, kMtime, same},
      {"IMS after", {.ifModifiedSince = kAfter, .getOrHead = true}, kMtime, same},
      {"IMS before", {.ifModifiedSince = kBefore, .getOrHead = true}, kMtime, go},
      {"IMS garbage", {.ifModifiedSince = "soon", .getOrHead = true}, kMtime, go},
      {"IMS unknown time", {.ifModifiedSince = kAfter, .getOrHead = true}, 0, go},
      {"IMS on POST", {.ifModifiedSince = kAfter}, kMtime, go},
      {"IUS before", {.ifUnmodifiedSince = kBefore, .getOrHead = true}, kMtime, fail},
      {"IUS at", {.ifUnmodifiedSince = kAt, .getOrHead = true}, kMtime, go},
      {"IUS unknown time", {.ifUnmodifiedSince = kBefore, .getOrHead = true}, 0, go},
      {"IM tag", {.ifMatch = "\"t\"", .getOrHead = true}, kMtime, fail},
      {"IM star", {.ifMatch = " \"t\" , * ", .getOrHead = true}, kMtime, go},
      // If-Match decides over If-Unmodified-Since.
      {"IM star, IUS before",
       {.ifMatch = "*", .ifUnmodifiedSince = kBefore, .getOrHead = true},
       kMtime,
       go},
      {"INM star", {.ifNoneMatch = "*", .getOrHead = true}, kMtime, same},
      {"INM star on POST", {.ifNoneMatch = "*"}, kMtime, fail},
      // A present If-None-Match decides alone.
      {"INM tag, IMS after",
       {.ifNoneMatch = "\"x\"", .ifModifiedSince = kAfter, .getOrHead = true},
       kMtime,
       go},
      {"IM tag, INM star",
       {.ifMatch = "\"t\"", .ifNoneMatch = "*", .getOrHead = true},
       kMtime,
       fail},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluatePreconditions(c.c, c.mtime), c.want) << c.what;
}

TEST(Conditional, DirectoryPagesHonourOnlyModifiedSince) {
  Conditions c{.ifMatch = "\"t\"", .ifNoneMatch = "\"x\"", .getOrHead = true};
  // Neither tag list counts here: the unmatched If-Match does not fail the request, and
  // If-None-Match does not keep the date set next from deciding.
  EXPECT_FALSE(notModifiedSince(c, kMtime));
  c.ifModifiedSince = kAt;
  EXPECT_TRUE(notModifiedSince(c, kMtime));
  c.getOrHead = false;
  EXPECT_FALSE(notModifiedSince(c, kMtime));
}

TEST(Conditional, IfRange) {
  struct Case {
    std::string ifRange;
    time_t mtime;
    bool holds;
  };
  // The date must be exactly the file's second. kAfter fails here although it satisfies
  // If-Modified-Since above. An absent header holds, and spaces around the date are ignored.
  const std::vector<Case> cases = {
      {"", kMtime, true},           {kAt, kMtime, true},           {"  " + kAt + " ", kMtime, true},
      {kBefore, kMtime, false},     {kAfter, kMtime, false},       {"\"tag\"", kMtime, false},
      {"W/\"tag\"", kMtime, false}, {"not a date", kMtime, false}, {kAt, 0, false},
  };
  for (const auto& c : cases) {
    Conditions cond{.ifRange = c.ifRange, .getOrHead = true};
    EXPECT_EQ(ifRangeHolds(cond, c.mtime), c.holds) << c.ifRange << " " << c.mtime;
  }
}

// With an entity tag on the answer, tag lists are compared with it: strongly for If-Match
// and If-Range, weakly for If-None-Match.
TEST(Conditional, EntityTags) {
  // The header texts live in the table: Conditions only views them.
  struct Case {
    std::string what;
    std::string ifMatch;
    std::string ifNoneMatch;
    bool getOrHead;
    // Empty means that the answer has no tag, just as an empty list above means that the header
    // was not sent.
    std::string etag;
    Precondition want;
  };
  const auto go = Precondition::Proceed;
  const auto same = Precondition::NotModified;
  const auto fail = Precondition::Failed;
  const std::string tag = "\"1f-2a-3b\"";
  // Quotes bind stronger than commas: "a,b" is one tag, so "a" does not match it, and a star
  // inside quotes is an ordinary tag. An unquoted x in If-None-Match is passed over and the search
  // goes on behind it.
  const std::vector<Case> cases = {
      {"IM same", tag, "", true, tag, go},
      {"IM in list", "\"x\", " + tag, "", true, tag, go},
      {"IM other", "\"x\"", "", true, tag, fail},
      {"IM weak", "W/" + tag, "", true, tag, fail},
      {"IM against weak", tag, "", true, "W/" + tag, fail},
      {"IM no own tag", tag, "", true, "", fail},
      {"IM tag holding a comma", "\"a,b\"", "", true, "\"a,b\"", go},
      {"IM part of a tag", "\"a,b\"", "", true, "\"a\"", fail},
      {"IM star in a tag", "\"*\"", "", true, "\"x\"", fail},
      {"INM same", "", tag, true, tag, same},
      {"INM weak", "", "W/" + tag, true, tag, same},
      {"INM same on POST", "", tag, false, tag, fail},
      {"INM other", "", "\"x\"", true, tag, go},
      {"INM garbage then same", "", "x, " + tag, true, tag, same},
  };
  for (const auto& c : cases) {
    Conditions cond{.ifMatch = c.ifMatch, .ifNoneMatch = c.ifNoneMatch, .getOrHead = c.getOrHead};
    EXPECT_EQ(evaluatePreconditions(cond, kMtime, c.etag), c.want) << c.what;
  }

  // The last entry is a date: it is still compared with kMtime even though the answer has a tag.
  const std::vector<std::tuple<std::string, std::string, bool>> ranges = {
      {tag, tag, true},      {"W/" + tag, tag, false}, {tag, "W/" + tag, false},
      {"\"x\"", tag, false}, {tag, "", false},         {kAt, tag, true},
  };
  for (const auto& [ifRange, etag, holds] : ranges) {
    Conditions cond{.ifRange = ifRange, .getOrHead = true};
    EXPECT_EQ(ifRangeHolds(cond, kMtime, etag), holds) << ifRange << " " << etag;
  }
}

}  // namespace
