/*
 * Turns the process arguments into checked settings, or ends the process with a message and an
 * exit code. parseCLI drives the rest: normalizeArgs rewrites the arguments into a strict form,
 * CLI11 then stores them in the process-wide settings, and the help, manual page and version
 * requests are served before any directory, address or rule is examined. After that the values are
 * validated one by one, the configuration file is laid over them, and the port is probed last,
 * because the file may have changed it. The order matters: the file is applied to copies of what
 * the flags have already filled in.
 */
#include "config/cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/allow_ip.h"
#include "access/authority.h"
#include "config/config_file.h"
#include "config/port_probe.h"
#include "config/settings.h"
#include "paths/mul_path_mgr.h"
#include "text/text.h"

namespace tavu {

namespace {

// What a flag does when it is given.
enum class FlagRole {
  Help,      // prints the usage text
  HelpLong,  // prints the usage text and the long help
  HelpMan,   // prints the manual page
  Version,   // prints the version
  Text,      // fills the text setting it names
  Port,      // fills the listening port
};

// One flag: the parser, the usage text and the manual page all read it from here.
struct FlagDef {
  const char* name;         // without the leading "--"
  const char* placeholder;  // nullptr: the flag takes no value
  // Line breaks in this text are layout: the usage text and the FLAGS section of the manual page
  // keep them.
  const char* help;
  // A flag that is not listed gets an empty CLI11 group, which hides it from the help and the
  // manual page but leaves it usable.
  bool listed;  // shown in the flag list of the usage text
  FlagRole role;
  // Every entry with the Text role must set this, since parseCLI binds the option through it
  // without a null test.
  std::string Settings::*text = nullptr;  // the setting a Text flag fills
};

// In the order of the usage text.
const FlagDef kFlags[] = {
    {"help", nullptr, "Show context-sensitive help (also try --help-long and --help-man).", true,
     FlagRole::Help},
    {"help-long", nullptr, "Generate long help.", false, FlagRole::HelpLong},
    {"help-man", nullptr, "Generate a man page.", false, FlagRole::HelpMan},
    {"path", "DIRECTORIES", "Directories where store shared files, separated by '|'.", true,
     FlagRole::Text, &Settings::sharedDirsText},
    {"port", "PORT", "HTTP listening port(Default is 80).", true, FlagRole::Port},
    {"allow", "LIST",
     "Allowed IPv4 addresses(Allow any address by default).\n\nWhite list mode: "
     "\"listitem1[,listitem2,...]\"\ne.g. \"192.168.1.2-192.168.1.10,192.169.1.222\" allows "
     "this 10 addresses.\n\nBlack list mode: \"not(listitem1[,listitem2,...])\"\ne.g. "
     "\"not(192.168.1.2-192.168.1.10,192.169.1.222)\" bans this 10 addresses!",
     true, FlagRole::Text, &Settings::allowText},
    {"rule", "LIST",
     "Access rules(anybody can access any thing by default).\n\nList defines "
     "like:\"USER:PWD:MASK[:DIR:MASK...][|...]\":\n 1,USER and PWD is account name and "
     "password\n 2,MASK:''=NO present,'r'=read,'w'=write,'d'=delete\n 3,r=view+download,w=r+"
     "upload+create+rename,d=w+delete\n 4,DIR is directory name, allows wildcard('*' & '?')\n "
     "5,The 3rd field is access mask of shared root directory\n 6,The optional fields is pairs "
     "of sub-directory and mask\n 7,The optional sub-directory's mask overwrite parent's\n 8,You "
     "should avoid '|' ':' and white space(exclude DIR)\nFor instance:\n\"::|root:480917:rw\" "
     "bans guest, and defines a account 'root' can do anything\n",
     true, FlagRole::Text, &Settings::ruleText},
    {"log", "DIRECTORY", "Log directory. Empty value will disable log.", true, FlagRole::Text,
     &Settings::logDir},
    {"file", "FILE", "A configuration file which overwrites & enhence the settings.", true,
     FlagRole::Text, &Settings::configFile},
    {"version", nullptr, "Show application version.", true, FlagRole::Version},
};

// Matches whole names only, so an abbreviation such as "--ver" is unknown. The result points into
// kFlags, which lets normalizeArgs recognise a repeated flag by comparing pointers.
const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& f : kFlags)
    if (name == f.name) return &f;
  return nullptr;
}

// Joins the name and the placeholder that parseCLI stored as option text: "--port" with "PORT"
// gives "--port=PORT", while a flag without a value stays "--version". The column widths in
// HelpFormatter are measured on this result.
std::string flagLabel(const CLI::Option& opt) {
  std::string label = opt.get_name();
  if (!opt.get_option_text().empty()) label += "=" + opt.get_option_text();
  return label;
}

struct HelpItem {
  const char* term;
  // May hold several lines separated by '\n'. The long help prints them as they are broken here;
  // the manual page lets the pager refill them.
  const char* text;
};

// What the long help adds to the flags, and what the manual page says besides them; both
// print these sections, so the two cannot tell different stories.
struct HelpSection {
  const char* title;     // the long help's heading
  const char* manTitle;  // the manual page's section name
  const char* intro;     // a paragraph before the items, or nullptr
  std::vector<HelpItem> items;
};

// The list is built on the first call and lives until the process ends, so callers may keep the
// reference and the pointers inside it.
const std::vector<HelpSection>& helpSections() {
  static const std::vector<HelpSection> sections = {
      {"Defaults",
       "DEFAULTS",
       "the current directory shared on port 80 to every address, the guest may do anything,\n"
       "no operation log file",
       {}},
      {"Configuration file",
       "CONFIGURATION FILE",
       "an INI file named by --file; only the default section is read, the keys override the\n"
       "flags, an empty value keeps what the flags set, and a file with an error (below)\n"
       "stops the start",
       {{"path", "shared directories (may repeat; joined with '|')"},
        {"port", "listening port (decimal, 1 to 65535)"},
        {"allow", "address list, as --allow"},
        {"rule",
         "access rules, as --rule (may repeat; joined with '|'); a value\n"
         "holding \"#\" or \";\" belongs between backquotes, or the rest is a\n"
         "comment"},
        {"log", "log directory; missing or empty turns the operation log file off"},
        {"ssl.cert", "PEM certificate; with ssl.key the port speaks HTTPS"},
        {"ssl.key", "PEM private key"},
        {"image.preview",
         "true/false, yes/no, on/off or 1/0 in any case; false turns image\n"
         "thumbnails off"},
        {"html.title", "page title"},
        {"html.notice", "notice shown on the pages"},
        {"folder.download", "enable, disable or leaf"},
        {"session.timeout", "lifetime of a login in whole minutes, at least 1 (default 30)"}}},
      {"Configuration errors",
       "CONFIGURATION ERRORS",
       "the server does not start: it writes the file, the line and the reason in one line\n"
       "to standard error and ends with exit code 3",
       {{"unreadable file", "--file names a file that is missing or cannot be read"},
        {"syntax",
         "a line that is neither key = value (or key: value), a [section]\n"
         "header, a comment nor blank; a section header without \"]\"; a\n"
         "backquote or \"\"\" that is never closed"},
        {"unknown key",
         "a key of the default section that is none of the above\n"
         "(a typo such as rules)"},
        {"bad value",
         "a port that is not a decimal number from 1 to 65535; an\n"
         "image.preview that is no boolean; a folder.download other than\n"
         "enable, disable, leaf; a session.timeout that is not a positive\n"
         "whole number; an allow or rule value that does not parse\n"
         "completely; a path none of whose directories is usable; a log\n"
         "directory that cannot be made absolute; an ssl.cert or ssl.key\n"
         "file that cannot be read"}}},
      {"Files",
       "FILES",
       nullptr,
       {{"$HOME/.tavu/token.key",
         "key that signs the session tokens (mode 0600), made on the first\n"
         "start; delete it while the server is stopped to end every session"},
        {"$HOME/.tavu/debug.log", "warnings and errors"},
        {"LOGDIR/ops.log", "operation log (--log or the log key)"},
        {"N.ops.log, N.debug.log",
         "rolled logs: a log is rolled at 1,024,000 bytes, the newest 100 are kept"},
        {"/etc/tavu/tavu.ini", "configuration of the packaged service (tavu.service)"}}},
      {"Environment",
       "ENVIRONMENT",
       nullptr,
       {{"HOME", "home directory holding .tavu (else HOMEDRIVE and HOMEPATH, else USERPROFILE)"},
        {"TMPDIR", "directory of thumbnails, zip archives and spooled uploads (default /tmp)"},
        {"TAVU_VERSION_URL",
         "address asked for the newest version; \"none\" or empty turns the check off"},
        {"TAVU_TIMEOUT_SCALE", "factor applied to every connection deadline"}}},
      {"Exit codes",
       "EXIT STATUS",
       nullptr,
       {{"0", "help or version shown"},
        {"1", "command-line syntax error, logger or serving failure, unusable TLS key pair"},
        {"2", "the port cannot be opened"},
        {"3",
         "invalid --path, --allow, --log or --rule value, or an error in the configuration\n"
         "file"}}},
  };
  return sections;
}

// Text lines of the long help: continuation lines start in the text column.
std::string longHelpTail() {
  std::string out;
  for (const HelpSection& sec : helpSections()) {
    out += "\n" + std::string(sec.title) + ":\n";
    if (sec.intro)
      for (std::string_view line : text::split(sec.intro, '\n'))
        out += "  " + std::string(line) + "\n";
    // The term column is sized for each section on its own. In the configuration file section the
    // longest term has 15 characters, so "port" is followed by 15 - 4 + 2 = 13 spaces and its text
    // starts after 19 characters. A section without items leaves the width at 0 and prints only
    // its heading and intro.
    size_t width = 0;
    for (const HelpItem& it : sec.items) width = std::max(width, std::string_view(it.term).size());
    for (const HelpItem& it : sec.items) {
      std::string term = it.term;
      std::vector<std::string_view> lines = text::split(it.text, '\n');
      out += "  " + term + std::string(width - term.size() + 2, ' ') + std::string(lines[0]) + "\n";
      // The indent repeats the same sum (2 + width + 2), so it has to change together with the
      // padding of the first line above.
      for (size_t i = 1; i < lines.size(); ++i)
        out += std::string(2 + width + 2, ' ') + std::string(lines[i]) + "\n";
    }
  }
  return out;
}

// Help texts are printed unwrapped, line for line, so every text reads exactly as written;
// continuation lines start in the help column.
class HelpFormatter : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    // Options with an empty group are skipped here, which is how unlisted flags stay out of the
    // output.
    auto options = app->get_options([](const CLI::Option* o) { return !o->get_group().empty(); });
    // The widest listed label sets the help column. "--path=DIRECTORIES" has 18 characters, so
    // help starts after 2 + 18 + 2 = 22; "--port=PORT" has 11 and gets 9 spaces to reach the same
    // column.
    size_t width = 0;
    for (const CLI::Option* o : options) width = std::max(width, flagLabel(*o).size());
    const std::string indent(2 + width + 2, ' ');

    std::string out = "usage: " + name + " [<flags>]\n\nFlags:\n";
    for (const CLI::Option* o : options) {
      std::string label = flagLabel(*o);
      std::vector<std::string_view> lines = text::split(o->get_description(), '\n');
      out += "  " + label + std::string(width - label.size() + 2, ' ') + std::string(lines[0]);
      out += '\n';
      for (size_t i = 1; i < lines.size(); ++i) {
        // A blank line inside a help text is printed without the indent, so it carries no trailing
        // spaces.
        if (!lines[i].empty()) out += indent + std::string(lines[i]);
        out += '\n';
      }
    }
    // Only the All mode, requested in parseCLI for --help-long, adds the sections after the flag
    // list.
    if (mode == CLI::AppFormatMode::All) out += longHelpTail();
    return out;
  }
};

// Makes plain text literal for roff. A backslash would start an escape and a bare "-" may be set
// as a hyphen, so they become "\e" and "\-".
std::string roffEscape(std::string_view s) {
  std::string out;
  // A line that starts with "." or "'" would be taken as a roff request and vanish from the page;
  // the zero-width "\&" in front prevents that, so ".tavu" becomes "\&.tavu".
  if (!s.empty() && (s.front() == '.' || s.front() == '\'')) out = "\\&";
  for (char c : s) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  return out;
}

// A text as roff. The flags' help texts are laid out line by line, so each source line
// stays a line; the other texts are prose that the pager fills. An empty line is a gap.
std::string roffText(std::string_view textBlock, bool keepLines) {
  while (!textBlock.empty() && textBlock.back() == '\n') textBlock.remove_suffix(1);
  // Trailing line breaks are gone by now. Without that, a text ending in '\n', like the help of
  // --rule, could add a stray gap at its end.
  std::vector<std::string_view> lines = text::split(textBlock, '\n');
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) {
      out += ".sp\n";
      continue;
    }
    out += roffEscape(lines[i]) + "\n";
    // The break is written only between two lines that both hold text. Before an empty line it is
    // not needed, because the ".sp" that follows ends the output line by itself.
    if (keepLines && i + 1 < lines.size() && !lines[i + 1].empty()) out += ".br\n";
  }
  return out;
}

// The manual page's own paragraphs; everything else comes from the flags and helpSections.
constexpr const char* kManDescription =
    "shares one or more directories on the local network three ways: a browser file manager\n"
    "at http://HOST:PORT/, a JSON API under /tavu/ and WebDAV under /webdav, with accounts and\n"
    "access masks per top-level directory, IPv4 allow and deny lists and optional TLS.\n"
    "It prints a banner with the addresses it can be reached at and serves until it is killed.\n"
    "\n"
    "Settings come from the flags and then from the configuration file named by --file,\n"
    "which overrides them and is read once at start-up.";

// Reads the flags back from the CLI11 app, so it must run after parseCLI has registered them with
// their option texts and groups.
std::string manPage(const CLI::App& app, const std::string& prog) {
  std::string upper = prog;
  // The cast to unsigned char is required: passing a negative char to toupper is undefined
  // behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out =
      ".TH " + roffEscape(upper) + " 1 \"\" \"" + roffEscape(prog) + " " + appVersion + "\" \"\"\n";
  // Tools that index manual pages expect the form "name \- description" here, so the escaped dash
  // is part of the format.
  out += ".SH \"NAME\"\n" + roffEscape(prog) + " \\- file server for the local network\n";
  out += ".SH \"SYNOPSIS\"\n.TP\n\\fB" + roffEscape(prog) + " [<flags>]\\fR\n";
  // The program name and the description share one sentence: kManDescription starts with a
  // lower-case verb for that reason.
  out +=
      ".SH \"DESCRIPTION\"\n\\fB" + roffEscape(prog) + "\\fR " + roffText(kManDescription, false);
  out += ".SH \"FLAGS\"\n";
  for (const CLI::Option* o :
       app.get_options([](const CLI::Option* o) { return !o->get_group().empty(); })) {
    out += ".TP\n\\fB" + roffEscape(flagLabel(*o)) + "\\fR\n";
    out += roffText(o->get_description(), true);
  }
  for (const HelpSection& sec : helpSections()) {
    out += ".SH \"" + std::string(sec.manTitle) + "\"\n";
    if (sec.intro) out += roffText(sec.intro, false);
    for (const HelpItem& it : sec.items) {
      out += ".TP\n\\fB" + roffEscape(it.term) + "\\fR\n";
      out += roffText(it.text, false);
    }
  }
  return out;
}

// Exit code 1 is for arguments that cannot be parsed. Values that parse but are refused later go
// through invalidValue and end with 3.
[[noreturn]] void syntaxError(const std::string& prog, const std::string& reason) {
  std::fprintf(stderr, "%s: error: %s, try --help\n", prog.c_str(), reason.c_str());
  std::exit(1);
}

// The fixed line naming the flag that filled `field` and its value, then the reason on a
// line of its own.
[[noreturn]] void invalidValue(std::string Settings::*field, const std::string& reason) {
  // The flag is found by comparing member pointers, so a caller passes only the field and the
  // printed name follows kFlags.
  const char* flag = "";
  for (const FlagDef& f : kFlags)
    if (f.role == FlagRole::Text && f.text == field) flag = f.name;
  // Shows what the setting holds at this moment, not the raw argument: an address list appears
  // without its spaces and a rule list trimmed, because parseCLI stores those forms before
  // checking them.
  std::fprintf(stderr, "error on --%s=\"%s\"\n%s\n", flag, (settings().*field).c_str(),
               reason.c_str());
  std::exit(3);
}

// CLI11 takes "--flag=" as "--flag" and then swallows the next argument, and it accepts
// "--flag=value" for flags and repeated flags. So the arguments are checked here first and
// handed to CLI11 in the one form it reads unambiguously: "--name" followed by the value as
// its own argument. A separate argument that starts with "-" is a flag, never a value.
std::optional<std::string> normalizeArgs(const std::vector<std::string>& args,
                                         std::vector<std::string>& out) {
  // The return value is the reason for a failure; nullopt means success, with the rewritten
  // arguments in `out`. After a failure `out` may hold a partial list and must not be used.
  std::vector<const FlagDef*> seen;
  bool flagsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Positional arguments are refused, and so is a lone "-". Since this test also covers
    // everything after "--", that marker is accepted only as the last argument.
    if (flagsEnded || a.size() < 2 || a[0] != '-') return "unexpected argument '" + a + "'";
    if (a == "--") {
      flagsEnded = true;
      continue;
    }
    if (a[1] != '-') return "unknown short flag '" + a.substr(0, 2) + "'";
    // Only the first "=" separates name and value. For "--port=8080" it sits at index 6, so the
    // name is the 4 characters from index 2 and the value starts at 7; "--log=a=b" yields the
    // value "a=b".
    size_t eq = a.find('=');
    std::string name = a.substr(2, eq == std::string::npos ? eq : eq - 2);
    const FlagDef* def = findFlag(name);
    if (!def) return "unknown long flag '--" + name + "'";
    // Flags without a value count too, so "--version --version" is an error.
    if (std::find(seen.begin(), seen.end(), def) != seen.end())
      return "flag '--" + name + "' cannot be repeated";
    seen.push_back(def);
    out.push_back("--" + name);
    if (!def->placeholder) {
      if (eq != std::string::npos) return "flag '--" + name + "' takes no value";
      continue;
    }
    // An attached value is taken as it is, even when it is empty or starts with "-". A separate
    // one is refused if it has two or more characters and starts with "-", so "--log -x" reports a
    // missing argument while "--log=-x" passes.
    if (eq != std::string::npos) {
      out.push_back(a.substr(eq + 1));
    } else if (i + 1 < args.size() && !(args[i + 1].size() >= 2 && args[i + 1][0] == '-')) {
      // Advancing i consumes the value, so the loop does not examine it as a flag.
      out.push_back(args[++i]);
    } else {
      return "expected argument for flag '--" + name + "'";
    }
  }
  return std::nullopt;
}

// An empty text is not a number. For bases up to 10 the limit is computed from the base: with 8
// the digits end at '7', so "08" is refused once parsePort has removed its leading zero.
bool allDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : c >= '0' && c < static_cast<char>('0' + base);
    if (!ok) return false;
  }
  return true;
}

// Decimal, "0x" hexadecimal or leading-"0" octal, within 32 bits.
std::optional<uint32_t> parsePort(std::string_view s) {
  // The length tests keep a bare "0" decimal and send "0x" without digits to the octal branch,
  // where the "x" fails. "0x1F90" gives 8080 and "010" gives 8.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (!allDigits(s, base)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = std::isdigit(static_cast<unsigned char>(c))
                ? c - '0'
                : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    v = v * base + d;
    // Checking after every digit also protects the 64-bit sum: v is at most 2^32 - 1 before each
    // step, so even v * 16 + 15 fits.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Reduces argv[0] to its last path component: "/usr/bin/tavu" and "bin/tavu/" both give "tavu". A
// path of nothing but slashes stays "/", and a missing or empty argv[0] falls back to the fixed
// name.
std::string programName(int argc, char** argv) {
  std::string p = argc > 0 && argv[0] ? argv[0] : "";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (size_t slash = p.rfind('/'); slash != std::string::npos && p.size() > 1)
    p = p.substr(slash + 1);
  return p.empty() ? "tavu" : p;
}

}  // namespace

void parseCLI(int argc, char** argv) {
  const std::string prog = programName(argc, argv);
  // A reference to the process-wide settings: CLI11 writes straight into these fields, and a flag
  // that is not given leaves its default untouched.
  Settings& s = settings();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<std::string> normalized;
  if (auto reason = normalizeArgs(args, normalized)) syntaxError(prog, *reason);

  CLI::App app{"", prog};
  app.formatter(std::make_shared<HelpFormatter>());
  // These two are only recorded during parsing and acted on afterwards, so a malformed port is
  // reported even when --help-man or --version is also given.
  bool helpMan = false, showVersion = false;
  for (const FlagDef& f : kFlags) {
    const std::string name = std::string("--") + f.name;
    CLI::Option* opt = nullptr;
    switch (f.role) {
      case FlagRole::Help:
        opt = app.set_help_flag(name, f.help);
        break;
      case FlagRole::HelpLong:
        opt = app.set_help_all_flag(name, f.help);
        break;
      case FlagRole::HelpMan:
        opt = app.add_flag(name, helpMan, f.help);
        break;
      case FlagRole::Version:
        opt = app.add_flag(name, showVersion, f.help);
        break;
      case FlagRole::Text:
        opt = app.add_option(name, s.*f.text, f.help);
        break;
      case FlagRole::Port:
        // The validator rewrites the text to plain decimal before CLI11 converts it, so
        // hexadecimal and octal follow parsePort and not CLI11's own reading. A non-empty return
        // value is the error message.
        opt = app.add_option(name, s.listenPort, f.help)
                  ->transform(CLI::Validator(
                      [](std::string& v) -> std::string {
                        auto port = parsePort(v);
                        if (!port) return "'" + v + "' is not an unsigned 32-bit integer";
                        v = std::to_string(*port);
                        return {};
                      },
                      ""));
        break;
    }
    // Replaces the type text CLI11 would show by default; flagLabel reads it back for the help and
    // the manual page.
    opt->option_text(f.placeholder ? f.placeholder : "");
    opt->group(f.listed ? "Flags" : "");
  }

  try {
    // CLI11 takes arguments from the back of the vector, so {"--port", "8080"} has to be passed as
    // {"8080", "--port"}.
    std::reverse(normalized.begin(), normalized.end());
    app.parse(normalized);
  } catch (const CLI::CallForHelp&) {
    // Both help requests arrive as exceptions derived from ParseError, so their handlers must stay
    // ahead of the ParseError one, or asking for help would end as a syntax error.
    std::fputs(app.help().c_str(), stderr);
    std::exit(0);
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stderr);
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    syntaxError(prog, e.what());
  }
  if (helpMan) {
    std::fputs(manPage(app, prog).c_str(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  if (showVersion) {
    std::fprintf(stderr, "%s\n", appVersion);
    std::exit(0);
  }

  // From here on a refused value ends with exit code 3. The pieces are kept because the failure
  // message is built from the same list.
  const std::vector<std::string> pieces = text::splitCopies(s.sharedDirsText, '|');
  if (!mulPathMgr().initMulPathMgr(pieces))
    invalidValue(&Settings::sharedDirsText, unusableDirectoriesReason(pieces));

  s.allowText.erase(std::remove(s.allowText.begin(), s.allowText.end(), ' '), s.allowText.end());
  if (auto why = allowAddressesFault(s.allowText)) invalidValue(&Settings::allowText, *why);

  // An empty directory means no operation log, so it must stay empty and not be turned into a
  // path.
  if (!s.logDir.empty()) {
    // On failure errno still has to be the one makeAbsolute left, so nothing that could change it
    // belongs between this call and the message below.
    auto abs = makeAbsolute(s.logDir);
    if (!abs)
      invalidValue(&Settings::logDir,
                   "the working directory cannot be read: " + text::errorText(errno));
    s.logDir = *abs;
  }

  // Trimmed at the ends only: spaces inside must survive because a rule can name a directory that
  // contains them.
  s.ruleText = std::string(trimWhiteSpace(s.ruleText));
  if (auto fault = authority().accessRulesFault(s.ruleText))
    invalidValue(&Settings::ruleText, fault->reason);

  // Must follow the checks above, because the file starts from copies of the settings and tables
  // and replaces them only if it has no fault. With no file name the call returns at once and the
  // flags stand.
  if (auto fault = parseConfigurationFile(s.configFile)) {
    std::fprintf(stderr, "%s\n", configFaultMessage(s.configFile, *fault).c_str());
    std::exit(3);
  }

  // Tests the final port, whether it came from the default, the flag or the file. Failure has its
  // own exit code, 2, which sets it apart from a bad value.
  if (auto why = portProbeFailure(s.listenPort)) {
    printListenFailure(s.listenPort, *why);
    std::exit(2);
  }
}

}  // namespace tavu
