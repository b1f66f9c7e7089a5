#pragma once
// Content types: by a name's extension, by sniffing the first bytes, and which of them a
// browser treats as an active document (one that can run script).
#include <string>
#include <string_view>

namespace tavu::http {

// Content type by the name's extension ("" when unknown).
std::string contentTypeByExtension(std::string_view fileName);
// The same as a view of the server's own table (good for the life of the process).
std::string_view contentTypeViewByExtension(std::string_view fileName);

// Content type guessed from the first bytes of the content (at most 512 are looked at).
std::string sniffContentType(std::string_view head);

// The type to serve for content whose name names no type: the sniffed one, except that
// markup (HTML, XML) is served as plain text. A name has to ask for an active type; bytes
// alone never make a file a page that runs script.
std::string sniffPassiveContentType(std::string_view head);

// HTML, XHTML, SVG and XML types (parameters ignored, case-insensitive): documents that can
// hold script when a browser opens them.
bool isActiveContentType(std::string_view type);

}  // namespace tavu::http
