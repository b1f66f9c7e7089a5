#include "web/icons.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "http/url.h"
#include "paths/mul_path_mgr.h"
#include "text/text.h"

namespace icons {

namespace {

constexpr std::string_view kIconDir = "asset/icons/";
constexpr std::string_view kPreviewIcon = "image.png";
constexpr std::string_view kUnknownIcon = "unknown.png";

struct IconGroup {
  std::string_view icon;
  std::string_view extensions;  // blank-separated, lower case, dot included
};

// The photo formats the thumbnail maker reads; they fall back to the image icon.
constexpr IconGroup kPreviewGroup = {kPreviewIcon, ".gif .jpeg .jpg .png"};

constexpr IconGroup kGroups[] = {
    {"image.png", ".bmp .exif .fpx .ico .pcx .svg .tga .tiff"},
    {"video.png", ".3gp .asf .avi .flv .mkv .mov .mp4 .mpe .mpeg .mpg .rm .rmvb .vob .wmv"},
    {"audio.png", ".ape .flac .mp2 .mp3 .ogg .wav .wma"},
    {"rar.png", ".7z .rar .zip"},
    {"word.png", ".doc .docx"},
    {"excel.png", ".xls .xlsx"},
    {"ppt.png", ".ppt .pptx"},
    {"pdf.png", ".pdf"},
    {"exe.png", ".exe"},
    {"dll.png", ".dll"},
    {"cer.ico", ".cer"},
    {"chm.ico", ".chm"},
    {"ini.ico", ".inf .ini .reg .url .wer"},
    {"xml.ico",
     ".gml .gpx .kml .mxml .plist .sitemap .sxbl .wsdl .xaml .xbl .xlf .xliff .xml .xsd .xsl "
     ".xslt .xsml .xul"},
    {"txt.ico",
     ".c .d .f .h .m .p .r .s .v "
     ".as .cc .cs .go .hs .js .md .ml .mm .mz .nt .pl .pm .pp .ps .py .rb .rc .sh .ss .st .sv "
     ".ts .vb .vh "
     ".ada .adb .ads .asm .asp .au3 .bat .bsh .cbd .cbl .cdb .cdc .cmd .cob .cpp .csh .css .cxx "
     ".f23 .f2k .f77 .f90 .f95 .for .hpp .hta .htm .hxx .inc .iss .jsm .jsp .jsx .kix .las .lex "
     ".lhs .log .lpr .lsp .lua .mak .mli .nfo .nsh .nsi .pas .php .plx .ps1 .pyw .rbw .scm .smd "
     ".sml .sql .svh .tcl .tex .thy .tsx .txt .vbs .vhd .xht .yml "
     ".bash .diff .html .java .json .lisp .php3 .php4 .php5 .phps .phpt .psm1 .shtm .vhdl .yaml "
     ".cmake .patch .phtml .shtml .splus .xhtml .bashrc .profile .litcoffee .properties "
     ".bash_profile"},
};

struct IconChoice {
  std::string_view icon;  // the whole reference, directory included
  bool preview = false;
};

// The whole references of the fixed icons, made once, and the extensions that choose them.
struct IconTable {
  std::deque<std::string> references;  // a deque never moves what it holds: views stay valid
  std::unordered_map<std::string_view, IconChoice> byExtension;
  std::string_view folder, unknown;

  std::string_view reference(std::string_view icon) {
    for (const std::string& s : references)
      if (s.size() == kIconDir.size() + icon.size() && s.ends_with(icon)) return s;
    references.push_back(std::string(kIconDir) + std::string(icon));
    return references.back();
  }
};

const IconTable& iconTable() {
  static const IconTable table = [] {
    IconTable t;
    auto add = [&t](const IconGroup& g, bool preview) {
      std::string_view rest = g.extensions;
      while (!rest.empty()) {
        size_t end = rest.find(' ');
        std::string_view ext = rest.substr(0, end);
        if (!ext.empty()) t.byExtension.emplace(ext, IconChoice{t.reference(g.icon), preview});
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    };
    add(kPreviewGroup, true);
    for (const IconGroup& g : kGroups) add(g, false);
    t.folder = t.reference("folder.ico");
    t.unknown = t.reference(kUnknownIcon);
    return t;
  }();
  return table;
}

// Every extension in the table is ASCII, so only characters whose lower case is ASCII can
// change the outcome of the lookup: the ASCII capitals, the capital I with dot above (U+0130,
// whose simple lower case is "i") and the Kelvin sign (U+212A, whose lower case is "k").
// Other characters are left alone; they never match either way.
std::string_view lowerExtension(std::string_view ext, char* out) {
  constexpr std::string_view kDottedI = "\xC4\xB0";
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  size_t n = 0;
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') {
      out[n++] = static_cast<char>(c - 'A' + 'a');
    } else if (ext.substr(i, kDottedI.size()) == kDottedI) {
      out[n++] = 'i';
      i += kDottedI.size() - 1;
    } else if (ext.substr(i, kKelvin.size()) == kKelvin) {
      out[n++] = 'k';
      i += kKelvin.size() - 1;
    } else {
      out[n++] = c;
    }
  }
  return std::string_view(out, n);
}

// The longest extension of the table, in bytes.
constexpr size_t longestExtension() {
  size_t longest = 0;
  auto scan = [&longest](std::string_view list) {
    size_t run = 0;
    for (char c : list) {
      run = c == ' ' ? 0 : run + 1;
      longest = std::max(longest, run);
    }
  };
  scan(kPreviewGroup.extensions);
  for (const IconGroup& g : kGroups) scan(g.extensions);
  return longest;
}

// A lower-cased character comes from at most three bytes (the Kelvin sign), so a longer
// extension can match nothing.
constexpr size_t kLongestRawExtension = 3 * longestExtension();

std::vector<std::string_view> elements(std::string_view cleaned) {
  std::vector<std::string_view> out;
  if (cleaned == "." || cleaned == "/") return out;
  if (!cleaned.empty() && cleaned.front() == '/') cleaned.remove_prefix(1);
  while (true) {
    size_t slash = cleaned.find('/');
    out.push_back(cleaned.substr(0, slash));
    if (slash == std::string_view::npos) break;
    cleaned.remove_prefix(slash + 1);
  }
  return out;
}

// `target` relative to `base` after cleaning both; nullopt when one is rooted and the other
// is not, or when `base` keeps ".." elements that cannot be walked back.
std::optional<std::string> relativePath(std::string_view base, std::string_view target) {
  const std::string b = tavu::cleanPath(base);
  const std::string t = tavu::cleanPath(target);
  if ((b.front() == '/') != (t.front() == '/')) return std::nullopt;
  if (b == t) return std::string(".");
  const std::vector<std::string_view> be = elements(b);
  const std::vector<std::string_view> te = elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  std::string rel;
  for (size_t i = common; i < be.size(); ++i) {
    if (be[i] == "..") return std::nullopt;
    rel += rel.empty() ? ".." : "/..";
  }
  for (size_t i = common; i < te.size(); ++i) {
    if (!rel.empty()) rel.push_back('/');
    rel.append(te[i]);
  }
  return rel;
}

std::string previewIcon(std::string_view realPath, std::string_view sharedDir, bool imagePreview) {
  std::optional<std::string> rel;
  if (imagePreview && !sharedDir.empty()) rel = relativePath(sharedDir, realPath);
  if (!rel) return std::string(kIconDir) + std::string(kPreviewIcon);
  // The virtual path with the shared directory's name in front, which the path mapping
  // accepts whether one or several directories are shared.
  const std::string virtualPath =
      tavu::text::backslashToSlash("/" + tavu::cleanPath(tavu::baseName(sharedDir) + "/" + *rel));
  return "/tavu/preview?file=" + tavu::http::escapeQueryComponent(virtualPath);
}

}  // namespace

std::string_view FileIconView(std::string_view realPath, bool isDir, std::string_view sharedDir,
                              bool imagePreview, std::string& scratch) {
  const IconTable& icons = iconTable();
  if (isDir) return icons.folder;

  std::string_view name = realPath;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return icons.unknown;
  // Extensions longer than any in the table never match, and need no lower-cased copy.
  const std::string_view raw = name.substr(dot);
  if (raw.size() > kLongestRawExtension) return icons.unknown;
  char lowered[kLongestRawExtension];
  const std::string_view ext = lowerExtension(raw, lowered);

  auto it = icons.byExtension.find(ext);
  if (it == icons.byExtension.end()) return icons.unknown;
  if (it->second.preview) {
    scratch = previewIcon(realPath, sharedDir, imagePreview);
    return scratch;
  }
  return it->second.icon;
}

std::string GetFileIcon(std::string_view realPath, bool isDir, std::string_view sharedDir,
                        bool imagePreview) {
  std::string scratch;
  return std::string(FileIconView(realPath, isDir, sharedDir, imagePreview, scratch));
}

}  // namespace icons
