// Safe mapping of request targets to files under the --web directory.
//
// A target is decoded once (percent escapes), split on "/", and refused when
// a segment is "." or "..", starts with "." (hidden files), or holds a NUL or
// a backslash; the file found must, after following every symbolic link,
// still lie inside the root. A directory means its index.html.
//
// Thread-safe (pure functions over the file system).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace salvo::server {

struct ResolvedFile {
  int status = 404;  // 200 when `file` is set, else 400 or 404
  std::filesystem::path file;
};

// `root` must be canonical (std::filesystem::canonical).
ResolvedFile ResolveWebPath(const std::filesystem::path& root, std::string_view target);

// Whether an Accept-Encoding value (several header lines joined with ",")
// lets us answer in gzip: "gzip" or "x-gzip" with a q above 0, or, when
// neither is named, "*" with a q above 0. Coding names and "q" are
// case-insensitive; "q=0" (also "0.0", "0.000") refuses the coding.
bool AcceptsGzip(std::string_view accept_encoding);

// The precompressed variant of `file` (a result of ResolveWebPath): the
// regular file "FILE.gz" beside it, when it exists and, with every symbolic
// link followed, lies inside `root`; empty otherwise. A file that is itself a
// ".gz" has none, so such a file is always served as it stands.
std::filesystem::path GzipVariant(const std::filesystem::path& root, const std::filesystem::path& file);

// The Content-Type for a file name, by extension; "application/octet-stream"
// for unknown ones.
std::string_view MimeType(std::string_view filename);

// Percent-decodes `in`; false on a malformed escape.
bool PercentDecode(std::string_view in, std::string* out);

}  // namespace salvo::server
