#pragma once
// The user-interface files: a directory served by GET and HEAD, with a fallback file for every path
// that names no file.
#include "http/message.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorindale::http {

// QUORINDALE_UI_PATH when set to valid UTF-8, else "/usr/share/quorindale-server/ui".
std::string ui_directory();

// Serves files below `root`: the percent-decoded path names a file (content type by extension,
// last-modified, 304 for an unchanged file under if-modified-since, 65536-byte chunks); a directory
// with a final "/" serves its index.html, without it answers 307 to the path with "/" added; a path
// that would leave `root` or names nothing answers `fallback_file` with status 404 (an empty 404
// when that is missing too). Methods other than GET and HEAD: 405 with allow "GET,HEAD".
Handler static_files(std::string root, std::string fallback_file);

// A body that streams the regular file at `path` from disk in 64 KiB chunks, each read on the pool
// for blocking work, with the file's size as its length; nothing when the file cannot be opened or
// is not a regular file. Blocking: call it on that pool.
std::optional<std::shared_ptr<BodyStream>> open_file_stream(const std::string& path);

// The content type for a file name, by its extension.
std::string_view content_type_for(std::string_view file_name);

}  // namespace quorindale::http
