// Small photos made at test time for the image branch tables: copies of real JPEGs shipped in
// /usr/share, a grey JPEG, a PNG, a CMYK JPEG, a truncated JPEG and a transparently compressed
// JPEG; and logging stand-ins for the tools, so a test sees which tools ran.
#pragma once

#include <acl/libacl.h>
#include <sys/acl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brimfold/src/engine.h"
#include "images/fixtures.h"
#include "images/trailer.h"
#include "platform/stat.h"

namespace fixtures {

enum class Photo { Real, OtherReal, Grey, Png, Cmyk, Truncated, Compressed };

// Up to two JPEGs under /usr/share of at most 256 KiB; none when the system ships none.
inline const std::vector<std::string>& shipped_jpegs() {
  static const std::vector<std::string> found = [] {
    std::vector<std::string> out;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it("/usr/share", fs::directory_options::skip_permission_denied, ec),
         end;
         it != end && out.size() < 2; it.increment(ec)) {
      if (ec) break;
      const std::string ext = it->path().extension().string();
      if ((ext == ".jpg" || ext == ".jpeg") && it->is_regular_file(ec) &&
          it->file_size(ec) <= (256u << 10)) {
        const std::string bytes = read_file(it->path().string());
        if (bytes.size() > 3 && bytes.compare(0, 3, "\xFF\xD8\xFF") == 0) {
          out.push_back(it->path().string());
        }
      }
    }
    return out;
  }();
  return found;
}

// A smooth picture, which the engine's compression can shrink once it is a JPEG.
inline std::string smooth_pnm(int w, int h) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      s += static_cast<char>(x & 255);
      s += static_cast<char>(y & 255);
      s += static_cast<char>(128);
    }
  }
  return s;
}

// An 8 x 8 baseline JPEG of four components (Adobe CMYK), every block flat.
inline std::string cmyk_jpeg() {
  std::string b = "\xFF\xD8\xFF\xEE";
  b += std::string(
      "\x00\x0E"
      "Adobe\x00\x64\x00\x00\x00\x00\x00",
      14);
  b += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
  b += std::string("\xFF\xC0\x00\x14\x08\x00\x08\x00\x08\x04", 10);
  for (char c = 1; c <= 4; ++c) b += std::string{c, '\x11', '\x00'};
  for (char cls : {'\x00', '\x10'}) {  // one code of length 1: category 0, end of block
    b += std::string("\xFF\xC4\x00\x14", 4) + cls + '\x01' + std::string(16, '\x00');
  }
  b += std::string("\xFF\xDA\x00\x0E\x04", 5);
  for (char c = 1; c <= 4; ++c) b += std::string{c, '\x00'};
  b += std::string("\x00\x3F\x00\x00\xFF\xD9", 6);
  return b;
}

inline bool run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto r = vortle::qos::spawn_with_qos(program, args);
  return r && r->wait_status == 0;
}

// Writes the photo at `path`, aged two hours; false when a tool it needs failed.
inline bool make_photo(Photo kind, const std::string& path) {
  const auto& shipped = shipped_jpegs();
  auto real = [&](std::size_t i) {
    if (i < shipped.size()) {
      write_file(path, read_file(shipped[i]));
      return true;
    }
    // None shipped: a smooth picture through cjpeg stands in.
    const std::string pnm = path + ".ppm";
    write_file(pnm, smooth_pnm(160 + 32 * static_cast<int>(i), 96));
    const bool made = run_ok("/usr/bin/cjpeg", {"-quality", "90", "-outfile", path, pnm});
    ::unlink(pnm.c_str());
    return made;
  };
  bool ok = true;
  switch (kind) {
    case Photo::Real:
      ok = real(0);
      break;
    case Photo::OtherReal:
      ok = real(1);
      break;
    case Photo::Grey:
      ok = make_jpeg(path, 96, 64, true, 3);
      break;
    case Photo::Png: {
      const std::string ppm = path + ".ppm", jxl = path + ".tmp.jxl", png = path + ".tmp.png";
      write_file(ppm, pnm(40, 24, false, 9));
      ok = run_ok("/usr/bin/cjxl", {ppm, jxl, "-d", "0"}) && run_ok("/usr/bin/djxl", {jxl, png});
      if (ok) write_file(path, read_file(png));
      for (const auto& p : {ppm, jxl, png}) ::unlink(p.c_str());
      break;
    }
    case Photo::Cmyk:
      write_file(path, cmyk_jpeg());
      break;
    case Photo::Truncated:
      ok = real(0);
      if (ok) {
        const std::string bytes = read_file(path);
        write_file(path, bytes.substr(0, bytes.size() / 2));
      }
      break;
    case Photo::Compressed: {
      ok = real(0);
      if (!ok) break;
      {
        // A comment segment of repeated text after the start marker: the photo must shrink
        // whatever JPEG the system ships, or the stand-in made above.
        const std::string bytes = read_file(path);
        const std::string text(30000, 'v');
        const uint16_t len = static_cast<uint16_t>(text.size() + 2);
        std::string com = "\xFF\xFE";
        com += static_cast<char>(len >> 8);
        com += static_cast<char>(len & 0xFF);
        write_file(path, bytes.substr(0, 2) + com + text + bytes.substr(2));
      }
      age(path, 7200);  // old enough for the engine
      // A JPEG hardly shrinks: accept a form that does not lower the allocation, so the
      // fixture is compressed whatever blocks the volume has.
      auto opts = vortle::brimfold::level_options(5, false);
      opts.ratio = 4.0;
      auto r = vortle::brimfold::compress_path(path, opts, nullptr);
      auto st = vortle::platform::lstat(path.c_str());
      ok = r && st && (st->st_flags & vortle::platform::UF_COMPRESSED);
      break;
    }
  }
  if (ok) age(path, 7200);
  return ok;
}

// The bytes a photo of this kind starts as (the decoded bytes of a compressed one).
inline std::string photo_bytes(const std::string& path) {
  auto d = vortle::images::read_whole_file(path);
  return d ? *d : std::string("(unreadable)");
}

// Stand-ins named cjxl, djxl and jpegtran in `dir`: each appends its arguments to `log`, and
// cjxl also any *.jxl file beside the photo while it runs (a reservation would be left there if
// the run died now); then the real tool runs.
inline bool logging_tools(const TempDir& dir, const std::string& log) {
  for (const std::string name : {"cjxl", "djxl", "jpegtran"}) {
    const std::string real = "/usr/bin/" + name;
    if (::access(real.c_str(), X_OK) != 0) return false;
    std::string body = "echo \"" + name + " $*\" >> '" + log + "'\n";
    if (name == "cjxl") {
      body +=
          "for f in \"$(dirname -- \"$1\")\"/*.jxl; do\n"
          "  [ -e \"$f\" ] && echo \"present $f\" >> '" +
          log +
          "'\n"
          "done\n";
    }
    fake_tool(dir, name, body + "exec " + real + " \"$@\"");
  }
  return true;
}

// Grants the user `nobody` read and write through an ACL; false where the file system has none.
inline bool grant_nobody(const std::string& path) {
  acl_t a = acl_from_text("u::rw-,u:nobody:rw-,g::r--,m::rw-,o::r--");
  if (a == nullptr) return false;
  const int rc = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, a);
  acl_free(a);
  return rc == 0;
}

inline std::string acl_text(const std::string& path) {
  acl_t a = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (a == nullptr) return "(none)";
  char* t = acl_to_any_text(a, nullptr, ',', 0);
  std::string out = t ? t : "(none)";
  acl_free(t);
  acl_free(a);
  return out;
}

// The JPEG XL file cjxl makes losslessly from a PNG (pixels, no JPEG reconstruction data),
// followed by a trailer that claims a JPEG.
inline bool forged_jxl(const std::string& path) {
  const std::string png = path + ".png";
  if (!make_photo(Photo::Png, png)) return false;
  const bool ok = run_ok("/usr/bin/cjxl", {png, path, "-d", "0"});
  ::unlink(png.c_str());
  if (!ok) return false;
  const auto t = vortle::images::build_extension_marker("jpg");
  write_file(path, read_file(path) + std::string(reinterpret_cast<const char*>(t.data()), 16));
  age(path, 7200);
  return true;
}

}  // namespace fixtures
