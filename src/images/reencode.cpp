#include "images/reencode.h"

#include <fcntl.h>
#include <unistd.h>

#include "images/convert.h"
#include "images/jpeg.h"
#include "images/library_package.h"
#include "images/temporaries.h"
#include "images/tool_runner.h"
#include "qos/qos.h"

namespace vortle::images {

std::string path_arg(const std::string& path) {
  if (!path.empty() && path.front() == '-') return "./" + path;
  return path;
}

namespace {

// Creates `path` exclusively with the bytes (or, `claimed`, fills the empty file claimed there).
// A file it created and could not fill is removed; a name that existed already is left alone, and
// a claimed file is its claim's to remove.
std::expected<void, OsError> write_all_new(const std::string& path, std::string_view bytes,
                                           bool claimed = false) {
  const int fd = claimed ? ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)
                         : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(qos::os_error(errno));
  // A file made here is one of our temporaries, marked so that a sweep may take it.
  if (!claimed) {
    if (auto marked = mark_temporary(fd); !marked) {
      ::close(fd);
      (void)::unlink(path.c_str());
      return std::unexpected(marked.error());
    }
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      if (!claimed) (void)::unlink(path.c_str());
      return std::unexpected(qos::os_error(err));
    }
  }
  if (::close(fd) != 0) {
    const int err = errno;
    if (!claimed) (void)::unlink(path.c_str());
    return std::unexpected(qos::os_error(err));
  }
  return {};
}

bool complete_jpeg(const std::string& bytes) {
  const JpegStructure s = check_jpeg_structure(bytes);
  return s.complete && s.end == bytes.size();
}

std::vector<std::string> plain_args(const std::string& source) {
  return {"-optimize", "-copy", "all", "-progressive", path_arg(source)};
}

// Keeps the output as the best when it is a complete JPEG strictly smaller than the best so far.
void consider(std::optional<std::string>& best, std::expected<qos::ToolOutput, OsError>& run) {
  if (!run || run->wait_status != 0 || !complete_jpeg(run->stdout)) return;
  if (!best || run->stdout.size() < best->size()) best = std::move(run->stdout);
}

}  // namespace

std::expected<std::string, std::string> optimize_jpeg(const std::string& jpegtran,
                                                      const std::string& source,
                                                      const std::vector<std::string_view>& scripts,
                                                      bool plain) {
  std::optional<std::string> best;
  if (!scripts.empty()) {
    for (std::string_view script : scripts) {
      const std::string script_path = temp_folder() + "/" + random_temp_name("txt");
      if (!write_all_new(script_path, script)) continue;
      TempFile file(script_path);
      auto run = qos::spawn_with_qos(jpegtran, {"-optimize", "-copy", "all", "-scans",
                                                path_arg(file.path()), path_arg(source)});
      consider(best, run);
    }
    if (plain) {
      auto run = qos::spawn_with_qos(jpegtran, plain_args(source));
      consider(best, run);
    }
    if (best) return std::move(*best);
  }
  auto run = qos::spawn_with_qos(jpegtran, plain_args(source));
  if (!run) return std::unexpected("Failed to run jpegtran: " + run.error().text);
  if (run->wait_status != 0) {
    return std::unexpected("jpegtran exited with error: " + utf8_lossy(run->stderr));
  }
  return std::move(run->stdout);
}

std::expected<std::string, std::string> optimize_jpeg_task(
    const std::string& jpegtran, const std::string& source,
    const std::vector<std::string_view>& scripts, bool plain) {
  return qos::with_utility_qos([&] { return optimize_jpeg(jpegtran, source, scripts, plain); });
}

namespace {

ImageOutcome reencode_steps(const std::string& source, const std::string& jpegtran,
                            std::uint8_t level, std::string& warning) {
  if (auto parent = absolute_parent_folder(source); parent && is_in_library_or_package(*parent)) {
    return ImageOutcome::skipped(ImageSkipReason::InLibraryOrPackage);
  }
  auto st = platform::lstat(source.c_str());
  if (!st) return ImageOutcome::failure(qos::os_error_text(st.error()));
  if (auto r = check_image_eligible(*st, 900, 0); r != kImageEligible) {
    return ImageOutcome::skipped(static_cast<ImageSkipReason>(r));
  }
  if (forget_left_mark(source, warning)) {
    st = platform::lstat(source.c_str());
    if (!st) return ImageOutcome::failure(qos::os_error_text(st.error()));
  }
  const FileSnapshot snapshot = snapshot_file(*st);
  auto data = read_whole_file(source);
  if (!data) return ImageOutcome::failure(data.error().text);
  const JpegStructure s = check_jpeg_structure(*data);
  if (!s.complete) return ImageOutcome::skipped(ImageSkipReason::IncompleteJpeg);
  for (std::size_t i = s.end; i < data->size(); ++i) {
    const auto b = static_cast<unsigned char>((*data)[i]);
    if (b != 0x00 && b != 0xFF) return ImageOutcome::skipped(ImageSkipReason::TrailingData);
  }
  const TrialPlan plan = trial_plan(level, jpeg_component_count(*data));
  data->clear();
  data->shrink_to_fit();

  std::expected<std::string, std::string> result;
  {
    auto input = tool_input(source, *st, sibling_temp_path(source, "jpg"));
    if (!input) return ImageOutcome::failure(input.error().text);
    const std::uint64_t mib =
        mem_budget::estimate_image_memory(mem_budget::BudgetKind::Jpegtran, input->path);
    mem_budget::BudgetPermit permit =
        mem_budget::acquire_memory_budget(mem_budget::memory_budget(), mib);
    try {
      result = optimize_jpeg_task(jpegtran, input->path, plan.scripts, plan.plain);
    } catch (const std::exception& e) {
      return ImageOutcome::failure(std::string("task panicked: ") + e.what());
    }
  }
  if (!result) return ImageOutcome::failure(result.error());
  if (result->size() >= static_cast<std::uint64_t>(st->st_size) || !complete_jpeg(*result)) {
    return ImageOutcome::declined();
  }
  auto claimed = claimed_sibling(source, "jpg");
  if (!claimed) return ImageOutcome::failure(claimed.error().text);
  TempFile temp = std::move(*claimed);
  // A failed fill leaves the claimed file to `temp`, which removes it and lets its lock go.
  if (auto w = write_all_new(temp.path(), *result, /*claimed=*/true); !w)
    return ImageOutcome::failure(w.error().text);
  result->clear();
  auto fin = finalize_replacement(source, *st, snapshot, std::move(temp), source, std::nullopt);
  if (!fin) return ImageOutcome::failure(fin.error().text);
  if (fin->skipped) return ImageOutcome::skipped(fin->reason);
  return ImageOutcome::converted(static_cast<std::uint64_t>(st->st_size), fin->new_size);
}

}  // namespace

ImageOutcome reencode_jpeg(const std::string& source, const std::string& jpegtran,
                           std::uint8_t level) {
  std::string warning;
  ImageOutcome o = reencode_steps(source, jpegtran, level, warning);
  if (!warning.empty()) o.warning = std::move(warning);
  return o;
}

}  // namespace vortle::images
