// The streaming multipart parser must see the same parts whatever the chunking of the body.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/multipart.h"

namespace {

// Turns the parser's events into one string that two runs can compare. Data is appended without a
// mark per call, so "abc" logs the same whether it comes in one piece or three. The step must be
// at least 1, or the loop would not advance; the caller's size + 1 ensures that even for an empty
// body.
std::string run(std::string_view body, size_t step) {
  std::string log;
  tavu::http::MultipartParser::Events events{[&](const tavu::http::PartHeaders& headers) {
                                               log += "[begin";
                                               for (auto& [n, v] : headers)
                                                 log += "|" + n + "=" + v;
                                               log += "]";
                                               return true;
                                             },
                                             [&](std::string_view data) {
                                               log += data;
                                               return true;
                                             },
                                             [&]() {
                                               log += "[end]";
                                               return true;
                                             }};
  tavu::http::MultipartParser p("Bnd", events);
  bool ok = true;
  // Feeding stops at the first refusal, and finish() is then skipped, so the log ends with what
  // was reported up to there.
  for (size_t i = 0; i < body.size() && ok; i += step) ok = p.feed(body.substr(i, step));
  bool finished = ok && p.finish();
  return log + (finished ? "[ok]" : "[failed]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Steps run from 1 to 17: a first byte of 16 gives 17, and 17 gives 1 again.
  size_t step = data[0] % 17 + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Failure may be noticed at different points, but what was reported before it must agree.
  std::string whole = run(body, body.size() + 1);
  std::string pieces = run(body, step);
  if (whole.ends_with("[ok]") != pieces.ends_with("[ok]")) std::abort();
  // The verdicts are equal by now, so testing one is enough. Logs are compared only for accepted
  // bodies, since a refused one may stop at a different point in each run.
  if (whole.ends_with("[ok]") && whole != pieces) std::abort();
  return 0;
}
