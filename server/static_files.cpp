/*
 * Turns the target of a web request into a regular file under a root directory, and works out a
 * content type and a gzip form for it. ResolveWebPath cuts, decodes and splits the target, then
 * lets the file system resolve links before Inside compares the result with the root. GzipVariant
 * repeats that last check for the compressed neighbour, while AcceptsGzip reads from the request
 * header whether the client takes gzip. No state is kept between calls.
 */
#include "server/static_files.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace salvo::server {
namespace fs = std::filesystem;
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares text only, so both paths must be canonical and the root not empty. The byte after the
// root must be a slash: with root "/srv/web", "/srv/web/a" passes and "/srv/web2/a" does not. A
// root of "/" already ends in one, hence the r.back() case.
bool Inside(const fs::path& root, const fs::path& p) {
  auto r = root.native(), s = p.native();
  return s == r || (s.size() > r.size() && s.compare(0, r.size(), r) == 0 && (r.back() == '/' || s[r.size()] == '/'));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The size test comes first because std::equal takes no end for b and would read past a shorter
// one.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A qvalue ("0", "0.5", "1.000"); anything malformed counts as 0 so that a
// garbled header never turns into an acceptance.
bool PositiveQ(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1') || q.size() > 5) return false;
  if (q.size() == 1) return q[0] == '1';
  if (q[1] != '.') return false;
  bool nonzero = false;
  for (char c : q.substr(2)) {
    if (c < '0' || c > '9' || (q[0] == '1' && c != '0')) return false;
    nonzero = nonzero || c != '0';
  }
  return q[0] == '1' || nonzero;
}

}  // namespace

bool AcceptsGzip(std::string_view header) {
  int gzip = -1, star = -1;  // -1 not named, 0 refused, 1 accepted
  while (!header.empty()) {
    size_t comma = std::min(header.find(','), header.size());
    std::string_view item = header.substr(0, comma);
    // The last item has no comma, so the clamp keeps remove_prefix within the view; going past its
    // end is undefined.
    header.remove_prefix(std::min(comma + 1, header.size()));
    size_t semi = std::min(item.find(';'), item.size());
    std::string_view coding = Trim(item.substr(0, semi));
    if (coding.empty()) continue;
    // A coding without a q parameter counts as accepted.
    bool accepted = true;
    std::string_view params = item.substr(semi);
    while (!params.empty()) {
      params.remove_prefix(1);  // the ';'
      size_t next = std::min(params.find(';'), params.size());
      std::string_view param = Trim(params.substr(0, next));
      params.remove_prefix(next);
      size_t eq = param.find('=');
      if (eq != std::string_view::npos && EqualsNoCase(Trim(param.substr(0, eq)), "q"))
        accepted = PositiveQ(Trim(param.substr(eq + 1)));
    }
    // With duplicates the most favourable one wins: "gzip;q=0, x-gzip" ends as 1.
    if (EqualsNoCase(coding, "gzip") || EqualsNoCase(coding, "x-gzip"))
      gzip = std::max(gzip, accepted ? 1 : 0);
    else if (coding == "*")
      star = std::max(star, accepted ? 1 : 0);
  }
  // A named gzip outweighs the star: "gzip;q=0, *" gives gzip 0 and star 1, so the answer is
  // false. An empty header leaves both at -1 and is refused too.
  return gzip >= 0 ? gzip == 1 : star == 1;
}

fs::path GzipVariant(const fs::path& root, const fs::path& file) {
  if (file.extension() == ".gz") return {};
  std::error_code ec;
  // The suffix is appended, not swapped in: "app.js" looks for "app.js.gz". canonical reports an
  // error when nothing is there.
  fs::path real = fs::canonical(fs::path(file.native() + ".gz"), ec);
  if (ec || !Inside(root, real) || !fs::is_regular_file(real, ec)) return {};
  return real;
}

// Makes a single pass, so "%252e" becomes "%2e" and stays that way. On false, `out` may hold the
// part decoded so far.
bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = Hex(in[i + 1]), lo = Hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

ResolvedFile ResolveWebPath(const fs::path& root, std::string_view target) {
  ResolvedFile bad{404, {}};
  // npos is the largest size_t, so min picks whichever mark comes first, or the whole target if
  // there is none. Cutting before decoding keeps an escaped "%3F" as part of the file name.
  target = target.substr(0, std::min(target.find('?'), target.find('#')));
  if (target.empty() || target.front() != '/') return {400, {}};
  std::string decoded;
  if (!PercentDecode(target, &decoded)) return {400, {}};
  // Checked after decoding, since "%00" and "%5C" only show their bytes then.
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return {400, {}};

  // Splitting the decoded text means an escaped slash separates segments and "%2e%2e" meets the
  // dot test below. Empty segments are skipped, so "/a//b" equals "/a/b" and "/" stays at the
  // root.
  fs::path p = root;
  size_t start = 1;
  while (start <= decoded.size()) {
    size_t end = std::min(decoded.find('/', start), decoded.size());
    std::string_view seg(decoded.data() + start, end - start);
    if (!seg.empty()) {
      if (seg.front() == '.') return bad;  // ".", "..", hidden files
      p /= std::string(seg);
    }
    start = end + 1;
  }
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec || !Inside(root, real)) return bad;
  if (fs::is_directory(real, ec)) {
    // index.html may itself be a link leading elsewhere, so it is resolved and checked against the
    // root again.
    real = fs::canonical(real / "index.html", ec);
    if (ec || !Inside(root, real)) return bad;
  }
  if (!fs::is_regular_file(real, ec)) return bad;
  return {200, real};
}

// Only the text after the last dot counts. "app.js.gz" yields "gz", which the table lacks, so a
// compressed variant's type has to be looked up by the original name.
std::string_view MimeType(std::string_view filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(filename.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Entry {
    const char* ext;
    const char* type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"txt", "text/plain; charset=utf-8"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"data", "application/octet-stream"},
      {"crt", "application/x-x509-ca-cert"},  // a LAN certificate for phones to install
  };
  for (const auto& e : kTypes)
    if (ext == e.ext) return e.type;
  return "application/octet-stream";
}

}  // namespace salvo::server
