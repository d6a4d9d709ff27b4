#pragma once
// Loading and saving the configuration files. Every configuration file is
// one TOML document whose top-level table is the record; these two
// operations read and write all of them, and every failure names the file:
// "loading config from {path}" or "saving config to {path}" above the cause.
//
// A save never leaves a partial file: the text goes to a temporary file in
// the target's directory, is synced and then renamed over the target (whose
// permission bits it keeps; a new file gets 0666 less the umask), and the
// directory is synced. A symbolic link is rewritten at its target. Blocking;
// any thread, but two savers of one file are not coordinated.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarvel_cli/error.h"
#include "tarvel_records/records.h"

namespace tarvel_cli {

// The whole content of `path`, which must be valid UTF-8 (comments
// included). Fails with the OS error (a missing file is not created; a
// directory fails) or "stream did not contain valid UTF-8".
std::expected<std::string, Error> read_config_text(const std::filesystem::path& path);

// Replaces the content of `path` with `text` as described above, creating
// the missing directories of its parent (a bare file name creates none).
// Fails with the OS error; the old file is then untouched and no temporary
// file is left. A target the process may not write is refused.
std::expected<void, Error> write_config_text(const std::filesystem::path& path, std::string_view text);

// Reads the text of a configuration file as a record of type T (read through
// `tarvel_records::read<T>`); the reader's error keeps its key path and
// position.
template <typename T>
std::expected<T, Error> parse_config_text(std::string_view text) {
  auto node = tarvel_records::parse_toml(text);
  if (!node) return std::unexpected(Error(node.error().full_message()));
  auto record = tarvel_records::read<T>(*node);
  if (!record) return std::unexpected(Error(record.error().full_message()));
  return std::move(*record);
}

// The text a record is saved as: its tree (`to_toml`, found by
// argument-dependent lookup) rendered by `tarvel_records::render_toml`.
template <typename T>
std::expected<std::string, Error> render_config_text(const T& record) {
  auto text = tarvel_records::render_toml(to_toml(record));
  if (!text) return std::unexpected(Error(text.error().message()));
  return std::move(*text);
}

// The load and the save without the context line.
template <typename T>
std::expected<T, Error> do_load(const std::filesystem::path& path) {
  auto text = read_config_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_config_text<T>(*text);
}

template <typename T>
std::expected<void, Error> do_save(const T& record, const std::filesystem::path& path) {
  auto text = render_config_text(record);
  if (!text) return std::unexpected(std::move(text.error()));
  return write_config_text(path, *text);
}

// The context lines, with the path as the caller gave it.
std::string loading_context(const std::filesystem::path& path);
std::string saving_context(const std::filesystem::path& path);

template <typename T>
std::expected<T, Error> load_config_file(const std::filesystem::path& path) {
  auto record = do_load<T>(path);
  if (!record) return std::unexpected(std::move(record.error()).context(loading_context(path)));
  return record;
}

template <typename T>
std::expected<void, Error> save_config_file(const T& record, const std::filesystem::path& path) {
  auto done = do_save(record, path);
  if (!done) return std::unexpected(std::move(done.error()).context(saving_context(path)));
  return done;
}

}  // namespace tarvel_cli
