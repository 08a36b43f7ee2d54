#include "images/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "images/jpeg.h"
#include "images/library_package.h"
#include "images/reencode.h"
#include "images/tool_runner.h"
#include "images/trailer.h"

namespace vortle::images {

bool files_identical(const std::string& a, const std::string& b) {
  auto da = read_whole_file(a);
  if (!da) return false;
  auto db = read_whole_file(b);
  if (!db) return false;
  return *da == *db;
}

ImageOutcome convert_to_jxl(const std::string& source, const std::string& cjxl,
                            const std::string& djxl, std::uint8_t effort) {
  using mem_budget::BudgetKind;
  if (auto parent = parent_folder(source); parent && is_in_library_or_package(*parent)) {
    return ImageOutcome::skipped(ImageSkipReason::InLibraryOrPackage);
  }
  auto st = platform::lstat(source.c_str());
  if (!st) return ImageOutcome::failure(qos::os_error_text(st.error()));
  if (auto r = check_image_eligible(*st, kConvertMinAgeSecs, 0); r != kImageEligible) {
    return ImageOutcome::skipped(static_cast<ImageSkipReason>(r));
  }
  const std::optional<std::string> ext = extension(source);
  if (ext && equals_ignore_ascii_case(*ext, "png")) {
    return ImageOutcome::skipped(ImageSkipReason::PngSource);
  }
  const FileSnapshot snapshot = snapshot_file(*st);
  {
    auto data = read_whole_file(source);
    if (!data) return ImageOutcome::failure(data.error().text);
    if (!is_transcodable_jpeg(*data))
      return ImageOutcome::skipped(ImageSkipReason::NotTranscodable);
  }
  const std::string destination = with_extension(source, "jxl");
  auto reserved = reserve_destination(destination);
  if (!reserved) return ImageOutcome::failure(reserved.error().text);
  if (!*reserved) return ImageOutcome::skipped(ImageSkipReason::DestinationExists);
  std::optional<TempFile> reservation = std::move(*reserved);

  TempFile temp = sibling_temp_path(source, "jxl");
  auto enc =
      run_tool(cjxl,
               {path_arg(source), path_arg(temp.path()), "-d", "0", "-e",
                std::to_string(unsigned{effort}), qos::num_threads_arg(), "--lossless_jpeg=1"},
               source, BudgetKind::CjxlJpeg);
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
    TempFile round_trip = sibling_temp_path(source, "jpg");
    auto dec = run_tool_checked(
        djxl, {path_arg(temp.path()), path_arg(round_trip.path()), qos::num_threads_arg()},
        temp.path(), BudgetKind::Djxl);
    if (!dec) return ImageOutcome::failure(dec.error());
    identical = files_identical(round_trip.path(), source);
  }
  if (!identical) return ImageOutcome::skipped(ImageSkipReason::RoundTripMismatch);
  auto fin = finalize_replacement(source, *st, snapshot, std::move(temp), destination,
                                  std::move(reservation));
  if (!fin) return ImageOutcome::failure(fin.error().text);
  if (fin->skipped) return ImageOutcome::skipped(fin->reason);
  return ImageOutcome::converted(static_cast<std::uint64_t>(st->st_size), fin->new_size);
}

ImageOutcome restore_from_jxl(const std::string& source, const std::string& djxl) {
  auto st = platform::lstat(source.c_str());
  if (!st) return ImageOutcome::failure(qos::os_error_text(st.error()));
  if (auto r = check_image_eligible(*st, 0, 0); r != kImageEligible) {
    return ImageOutcome::skipped(static_cast<ImageSkipReason>(r));
  }
  auto stored = read_extension_marker(source);
  if (!stored) return ImageOutcome::failure(stored.error().text);
  if (!*stored) return ImageOutcome::declined();
  const std::string ext = **stored;
  const FileSnapshot snapshot = snapshot_file(*st);
  const std::string destination = with_extension(source, ext);
  auto reserved = reserve_destination(destination);
  if (!reserved) return ImageOutcome::failure(reserved.error().text);
  if (!*reserved) return ImageOutcome::skipped(ImageSkipReason::DestinationExists);
  std::optional<TempFile> reservation = std::move(*reserved);

  TempFile temp = sibling_temp_path(source, ascii_lower(ext));
  auto dec =
      run_tool_checked(djxl, {path_arg(source), path_arg(temp.path()), qos::num_threads_arg()},
                       source, mem_budget::BudgetKind::Djxl);
  if (!dec) return ImageOutcome::failure(dec.error());
  struct ::stat tst {};
  if (::stat(temp.path().c_str(), &tst) != 0)
    return ImageOutcome::failure(qos::os_error_text(errno));
  if (tst.st_size == 0) return ImageOutcome::failure("djxl succeeded but wrote an empty file");
  auto fin = finalize_replacement(source, *st, snapshot, std::move(temp), destination,
                                  std::move(reservation));
  if (!fin) return ImageOutcome::failure(fin.error().text);
  if (fin->skipped) return ImageOutcome::skipped(fin->reason);
  return ImageOutcome::converted(static_cast<std::uint64_t>(st->st_size), fin->new_size);
}

}  // namespace vortle::images
