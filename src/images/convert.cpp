#include "images/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brimfold/src/openfiles.h"
#include "images/jpeg.h"
#include "images/jxl.h"
#include "images/library_package.h"
#include "images/reencode.h"
#include "images/tool_runner.h"
#include "images/trailer.h"
#include "platform/xattr.h"

namespace vortle::images {

bool files_identical(const std::string& a, const std::string& b) {
  auto da = read_whole_file(a);
  if (!da) return false;
  auto db = read_whole_file(b);
  if (!db) return false;
  return *da == *db;
}

namespace {

bool starts_with_bytes(std::string_view data, std::string_view magic) {
  return data.substr(0, magic.size()) == magic;
}

// Both names of one photo exist: a conversion or a restore died between putting the new file
// in place and removing the old one. The pair is the run's own work only when one of the two
// carries the mark naming the other exactly as it is now, and the JPEG XL file gives the JPEG
// back byte for byte; then `drop`, the file the run replaces, goes, and the photo is where the
// run wanted it. Anything else (a user's own second file above all) is left alone: none.
std::optional<ImageOutcome> finish_half_done(const std::string& drop, const platform::Stat& drop_st,
                                             const std::string& keep, const std::string& jxl,
                                             const std::string& jpeg, const std::string& djxl) {
  auto keep_st = platform::lstat(keep.c_str());
  if (!keep_st || !S_ISREG(keep_st->st_mode) || keep_st->st_nlink != 1 ||
      keep_st->st_uid != ::geteuid())
    return std::nullopt;
  const bool ours = replacement_mark_on(keep) == replacement_mark_of(drop_st) ||
                    replacement_mark_on(drop) == replacement_mark_of(*keep_st);
  if (!ours) return std::nullopt;
  const auto& jxl_st = jxl == drop ? drop_st : *keep_st;
  {
    auto input = tool_input(jxl, jxl_st, sibling_temp_path(jxl, "jxl"));
    if (!input) return std::nullopt;
    auto decoded = claimed_sibling(jpeg, "jpg");
    if (!decoded) return std::nullopt;
    auto dec = run_tool_checked(
        djxl, {path_arg(input->path), path_arg(decoded->path()), qos::num_threads_arg()},
        input->path, mem_budget::BudgetKind::Djxl);
    if (!dec || !files_identical(decoded->path(), jpeg)) return std::nullopt;
  }
  // The file that goes must be as it was, and wanted by no writer, as in every replacement.
  auto writers =
      brimfold::WriterGuard::take(drop, brimfold::file_identity(drop_st.st_dev, drop_st.st_ino));
  if (writers.writer_seen()) return ImageOutcome::skipped(ImageSkipReason::OpenForWriting);
  auto now = platform::lstat(drop.c_str());
  if (!now || !snapshots_equal(snapshot_file(*now), snapshot_file(drop_st)))
    return ImageOutcome::skipped(ImageSkipReason::OriginalChanged);
  if (writers.holds() && writers.writer_seen())
    return ImageOutcome::skipped(ImageSkipReason::OpenForWriting);
  // The run that made the pair may have died before its folder reached the disk: the kept
  // file and its name are flushed before the other name goes.
  if (auto flushed = flush_file_and_folder(keep); !flushed)
    return ImageOutcome::failure(flushed.error().text);
  if (::unlink(drop.c_str()) != 0) return ImageOutcome::failure(qos::os_error_text(errno));
  writers.release();
  ImageOutcome done = ImageOutcome::converted(static_cast<std::uint64_t>(drop_st.st_size),
                                              static_cast<std::uint64_t>(keep_st->st_size));
  done.warning = drop_replacement_mark(keep);
  return done;
}

ImageOutcome with_warning(ImageOutcome o, const std::string& warning) {
  if (o.warning.empty()) {
    o.warning = warning;
  } else if (!warning.empty()) {
    o.warning = warning + "; " + o.warning;
  }
  return o;
}

ImageOutcome converted_by(const platform::Stat& st, const FinalizeResult& fin) {
  ImageOutcome o = ImageOutcome::converted(static_cast<std::uint64_t>(st.st_size), fin.new_size);
  o.warning = fin.warning;
  return o;
}

}  // namespace

bool forget_left_mark(const std::string& path, std::string& warning) {
  if (!replacement_mark_on(path)) return false;
  std::optional<std::string> second;
  const std::optional<std::string> ext = extension(path);
  if (ext && equals_ignore_ascii_case(*ext, "jxl")) {
    auto stored = read_extension_marker(path);
    if (!stored) return false;  // cannot tell which file it would name
    if (*stored) second = with_extension(path, **stored);
  } else {
    second = with_extension(path, "jxl");
  }
  return forget_unmatched_mark(path, second, warning);
}

namespace {

ImageOutcome convert_steps(const std::string& source, const std::string& cjxl,
                           const std::string& djxl, std::uint8_t effort, std::string& warning) {
  using mem_budget::BudgetKind;
  if (effort < kMinEffort || effort > kMaxEffort) {
    return ImageOutcome::failure("invalid effort " + std::to_string(unsigned{effort}) +
                                 ": cjxl takes an effort from 1 to 9");
  }
  if (auto parent = absolute_parent_folder(source); parent && is_in_library_or_package(*parent)) {
    return ImageOutcome::skipped(ImageSkipReason::InLibraryOrPackage);
  }
  auto st = platform::lstat(source.c_str());
  if (!st) return ImageOutcome::failure(qos::os_error_text(st.error()));
  if (auto r = check_image_eligible(*st, kConvertMinAgeSecs, 0); r != kImageEligible) {
    return ImageOutcome::skipped(static_cast<ImageSkipReason>(r));
  }
  // Before the extension's rules: a JPEG XL file that a conversion left marked is met here.
  if (forget_left_mark(source, warning)) {
    st = platform::lstat(source.c_str());
    if (!st) return ImageOutcome::failure(qos::os_error_text(st.error()));
  }
  const std::optional<std::string> ext = extension(source);
  if (ext && equals_ignore_ascii_case(*ext, "png")) {
    return ImageOutcome::skipped(ImageSkipReason::PngSource);
  }
  // The restore finds the original's name by its extension; any other would be lost.
  if (!ext || !(equals_ignore_ascii_case(*ext, "jpg") || equals_ignore_ascii_case(*ext, "jpeg"))) {
    return ImageOutcome::skipped(ImageSkipReason::UnsupportedExtension);
  }
  const FileSnapshot snapshot = snapshot_file(*st);
  {
    auto data = read_whole_file(source);
    if (!data) return ImageOutcome::failure(data.error().text);
    // cjxl takes other formats too, and would make of them a JPEG XL file that decodes to a
    // new JPEG, never to the original: only JPEG data goes to it.
    if (!starts_with_bytes(*data, "\xFF\xD8\xFF")) {
      return ImageOutcome::skipped(starts_with_bytes(*data, "\x89PNG\r\n\x1A\n")
                                       ? ImageSkipReason::PngSource
                                       : ImageSkipReason::NotTranscodable);
    }
    if (!is_transcodable_jpeg(*data))
      return ImageOutcome::skipped(ImageSkipReason::NotTranscodable);
  }
  const std::string destination = with_extension(source, "jxl");
  auto reserved = reserve_destination(destination);
  if (!reserved) return ImageOutcome::failure(reserved.error().text);
  if (!*reserved) {
    if (auto done = finish_half_done(source, *st, destination, destination, source, djxl))
      return *done;
    return ImageOutcome::skipped(ImageSkipReason::DestinationExists);
  }

  auto input = tool_input(source, *st, sibling_temp_path(source, "jpg"));
  if (!input) return ImageOutcome::failure(input.error().text);
  auto claimed = claimed_sibling(source, "jxl");
  if (!claimed) return ImageOutcome::failure(claimed.error().text);
  TempFile temp = std::move(*claimed);
  auto enc =
      run_tool(cjxl,
               {path_arg(input->path), path_arg(temp.path()), "-d", "0", "-e",
                std::to_string(unsigned{effort}), qos::num_threads_arg(), "--lossless_jpeg=1"},
               input->path, BudgetKind::CjxlJpeg);
  if (!enc) return ImageOutcome::failure(enc.error());
  if (enc->wait_status != 0) {
    if (enc->wait_status & 0x7F) {
      return ImageOutcome::failure("cjxl exited with error: " + utf8_lossy(enc->stderr));
    }
    return ImageOutcome::skipped(ImageSkipReason::NotTranscodable);
  }
  struct ::stat tst {};
  if (::stat(temp.path().c_str(), &tst) != 0)
    return ImageOutcome::failure(qos::os_error_text(errno));
  const auto jxl_size = static_cast<std::uint64_t>(tst.st_size);
  if (jxl_size == 0 || jxl_size + kTrailerSize >= static_cast<std::uint64_t>(st->st_size)) {
    return ImageOutcome::declined();
  }
  {
    const int fd = ::open(temp.path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return ImageOutcome::failure(qos::os_error_text(errno));
    if (auto w = write_extension_marker(fd, utf8_lossy(ext.value_or(""))); !w) {
      return ImageOutcome::failure(w.error().text);
    }
  }
  bool identical = false;
  {
    auto claimed_trip = claimed_sibling(source, "jpg");
    if (!claimed_trip) return ImageOutcome::failure(claimed_trip.error().text);
    TempFile round_trip = std::move(*claimed_trip);
    auto dec = run_tool_checked(
        djxl, {path_arg(temp.path()), path_arg(round_trip.path()), qos::num_threads_arg()},
        temp.path(), BudgetKind::Djxl);
    if (!dec) return ImageOutcome::failure(dec.error());
    identical = files_identical(round_trip.path(), input->path);
  }
  input->copy.remove_now();
  if (!identical) return ImageOutcome::skipped(ImageSkipReason::RoundTripMismatch);
  auto fin = finalize_replacement(source, *st, snapshot, std::move(temp), destination,
                                  std::move(*reserved));
  if (!fin) return ImageOutcome::failure(fin.error().text);
  if (fin->skipped) return ImageOutcome::skipped(fin->reason);
  return converted_by(*st, *fin);
}

ImageOutcome restore_steps(const std::string& source, const std::string& djxl,
                           std::string& warning) {
  auto st = platform::lstat(source.c_str());
  if (!st) return ImageOutcome::failure(qos::os_error_text(st.error()));
  if (auto r = check_image_eligible(*st, 0, 0); r != kImageEligible) {
    return ImageOutcome::skipped(static_cast<ImageSkipReason>(r));
  }
  if (forget_left_mark(source, warning)) {
    st = platform::lstat(source.c_str());
    if (!st) return ImageOutcome::failure(qos::os_error_text(st.error()));
  }
  auto stored = read_extension_marker(source);
  if (!stored) return ImageOutcome::failure(stored.error().text);
  if (!*stored) return ImageOutcome::declined();
  const std::string ext = **stored;
  // The trailer is only a claim: a JPEG comes back as it was only from the data that cjxl keeps
  // for it. Without that data djxl would write a new, lossy JPEG in the original's place.
  if (equals_ignore_ascii_case(ext, "jpg") || equals_ignore_ascii_case(ext, "jpeg")) {
    auto rebuildable = has_jpeg_reconstruction(source);
    if (!rebuildable) return ImageOutcome::failure(rebuildable.error().text);
    if (!*rebuildable) return ImageOutcome::declined();
  }
  const FileSnapshot snapshot = snapshot_file(*st);
  const std::string destination = with_extension(source, ext);
  auto reserved = reserve_destination(destination);
  if (!reserved) return ImageOutcome::failure(reserved.error().text);
  if (!*reserved) {
    if (auto done = finish_half_done(source, *st, destination, source, destination, djxl))
      return *done;
    return ImageOutcome::skipped(ImageSkipReason::DestinationExists);
  }

  auto input = tool_input(source, *st, sibling_temp_path(source, "jxl"));
  if (!input) return ImageOutcome::failure(input.error().text);
  auto claimed = claimed_sibling(source, ascii_lower(ext));
  if (!claimed) return ImageOutcome::failure(claimed.error().text);
  TempFile temp = std::move(*claimed);
  auto dec =
      run_tool_checked(djxl, {path_arg(input->path), path_arg(temp.path()), qos::num_threads_arg()},
                       input->path, mem_budget::BudgetKind::Djxl);
  input->copy.remove_now();
  if (!dec) return ImageOutcome::failure(dec.error());
  struct ::stat tst {};
  if (::stat(temp.path().c_str(), &tst) != 0)
    return ImageOutcome::failure(qos::os_error_text(errno));
  if (tst.st_size == 0) return ImageOutcome::failure("djxl succeeded but wrote an empty file");
  auto fin = finalize_replacement(source, *st, snapshot, std::move(temp), destination,
                                  std::move(*reserved));
  if (!fin) return ImageOutcome::failure(fin.error().text);
  if (fin->skipped) return ImageOutcome::skipped(fin->reason);
  return converted_by(*st, *fin);
}

}  // namespace

ImageOutcome convert_to_jxl(const std::string& source, const std::string& cjxl,
                            const std::string& djxl, std::uint8_t effort) {
  std::string warning;
  ImageOutcome o = convert_steps(source, cjxl, djxl, effort, warning);
  return with_warning(std::move(o), warning);
}

ImageOutcome restore_from_jxl(const std::string& source, const std::string& djxl) {
  std::string warning;
  ImageOutcome o = restore_steps(source, djxl, warning);
  return with_warning(std::move(o), warning);
}

}  // namespace vortle::images
