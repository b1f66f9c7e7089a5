/*
 * Finds embedded files by full name and inflates their gzip streams on demand. The first lookup
 * builds one store holding loaders by name, compressed streams by name, and a tree of the names
 * split at slashes. Asset uses the loaders, AssetGzip the streams and AssetDir the tree. The store
 * does not change once built, so readers take no lock; decoded bytes are not cached, so each Asset
 * call that finds its name inflates again.
 */
#include "web/assets.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "web/embedded_files.h"

namespace tavu {

namespace {

std::string slashed(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The name in double quotes with C-style escapes, so an odd name stays readable in a message.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the < 0x20 test
  // and UTF-8 text would be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The asset table (full name to loader), the stored streams by name, and the tree.
struct Store {
  std::unordered_map<std::string, AssetLoader> table;
  // Views of the embedded compressed bytes, not copies.
  std::unordered_map<std::string, std::string_view> streams;
  bintree root;
};

// The loader keeps only the pointer, so the embedded entry must live as long as the store. The
// size it reports is that of the decoded bytes, not of the gzip stream.
AssetLoader loaderFor(const embedded::File* f) {
  return [f]() -> AssetLoad {
    AssetLoad load = bindataRead(f->gzip, f->name);
    if (load.value) {
      load.value->info.name = std::string(f->name);
      load.value->info.size = static_cast<int64_t>(load.value->bytes.size());
      load.value->info.mode = 0666;
      load.value->info.modTime = static_cast<time_t>(f->modTime);
    }
    return load;
  };
}

// A function-local static is initialised once, even when several threads make the first call
// together.
const Store& store() {
  static const Store s = [] {
    Store st;
    for (const embedded::File& f : embedded::files()) {
      st.table.emplace(std::string(f.name), loaderFor(&f));
      st.streams.emplace(std::string(f.name), f.gzip);
      bintree* node = &st.root;
      std::string_view rest = f.name;
      // Each round creates or reuses one level: "asset/js/x.js" walks through "asset", "js" and
      // "x.js". At the last part slash is npos, and substr then takes all that is left.
      while (true) {
        size_t slash = rest.find('/');
        node = &node->Children[std::string(rest.substr(0, slash))];
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
      // Only the node of a full file name gets a loader; AssetDir tells files from directories by
      // it.
      node->Func = loaderFor(&f);
    }
    return st;
  }();
  return s;
}

}  // namespace

// Decodes a whole gzip stream in memory. Any failure drops the partial output and returns only an
// error that names the file.
AssetLoad bindataRead(std::string_view gzip, std::string_view name) {
  auto fail = [&](std::string_view why) {
    AssetLoad l;
    l.error = "Read " + quoted(name) + ": " + std::string(why);
    return l;
  };
  if (gzip.empty()) return fail("EOF");
  // The fixed part of a gzip header takes 10 bytes; the check also covers the three bytes read
  // next.
  if (gzip.size() < 10) return fail("unexpected EOF");
  if (static_cast<unsigned char>(gzip[0]) != 0x1f || static_cast<unsigned char>(gzip[1]) != 0x8b ||
      gzip[2] != 8)
    return fail("gzip: invalid header");

  z_stream zs{};
  // 15 selects the largest window, 32 KiB, and adding 16 makes zlib accept only the gzip wrapper
  // and verify its checksum.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return fail("gzip: cannot start the decoder");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  zs.avail_in = static_cast<uInt>(gzip.size());
  char buf[64 * 1024];
  std::string error;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // Concatenated members read as one stream, as gzip readers do.
      if (zs.avail_in == 0) break;
      // The reset clears the decoder state but keeps next_in and avail_in, so decoding goes on
      // right after the member that ended.
      if (inflateReset(&zs) != Z_OK) {
        error = "gzip: invalid header";
        break;
      }
      continue;
    }
    if (rc == Z_OK) continue;
    // The output buffer is fresh every round, so no progress with no input left means the stream
    // was cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      error = "unexpected EOF";
    } else if (rc == Z_DATA_ERROR && zs.msg && std::string_view(zs.msg) == "incorrect data check") {
      error = "gzip: invalid checksum";
    } else {
      error =
          std::string("flate: corrupt input") + (zs.msg ? std::string(" (") + zs.msg + ")" : "");
    }
    break;
  }
  // Every way out of the loop is a break, so the decoder is released on success and on error
  // alike.
  inflateEnd(&zs);
  if (!error.empty()) return fail(error);
  AssetLoad l;
  l.value = asset{std::move(out), {}};
  return l;
}

AssetContent Asset(std::string_view name) {
  const Store& st = store();
  auto it = st.table.find(slashed(name));
  if (it == st.table.end()) return {{}, "Asset " + std::string(name) + " not found"};
  AssetLoad load = it->second();
  if (!load.value)
    return {{}, "Asset " + std::string(name) + " can't read by error: " + load.error};
  return {std::move(load.value->bytes), {}};
}

// Walks the tree one name part at a time. An empty name skips the walk and lists the top level.
AssetNames AssetDir(std::string_view name) {
  const bintree* node = &store().root;
  if (!name.empty()) {
    std::string canonical = slashed(name);
    std::string_view rest = canonical;
    while (true) {
      size_t slash = rest.find('/');
      auto child = node->Children.find(std::string(rest.substr(0, slash)));
      if (child == node->Children.end()) return {{}, "Asset " + std::string(name) + " not found"};
      node = &child->second;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  // A file gets the same answer as an unknown name, since it has no listing.
  if (node->Func) return {{}, "Asset " + std::string(name) + " not found"};
  AssetNames out;
  for (const auto& [child, _] : node->Children) out.names.push_back(child);
  return out;
}

// Looks the name up exactly as given, without turning backslashes into slashes.
std::optional<std::string_view> AssetGzip(std::string_view name) {
  const Store& st = store();
  auto it = st.streams.find(std::string(name));
  if (it == st.streams.end()) return std::nullopt;
  return it->second;
}

const bintree& assetTree() { return store().root; }

// The first top-level name in the tree, worked out once; empty when nothing is embedded.
const std::string& assetPrefix() {
  static const std::string prefix = [] {
    const bintree& root = store().root;
    return root.Children.empty() ? std::string() : root.Children.begin()->first;
  }();
  return prefix;
}

// Ends the process when no files are embedded. The call also builds the store, so later lookups
// find it ready, but it inflates nothing.
void initAssets() {
  if (assetPrefix().empty()) {
    std::fprintf(stderr, "unreachable\n");
    std::exit(1);
  }
}

}  // namespace tavu
