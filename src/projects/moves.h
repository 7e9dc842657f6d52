#pragma once
// Moving files and folders into and around project folders, placing and collecting copies there,
// renaming a project file, moving a project folder and trashing a project file. No move replaces
// a file that is already there, and a move between volumes deletes its source only once the copy
// is on the disk and checked.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/core/app.h"
#include "src/shell/json.h"

namespace projfs {

using json = jsonx::json;

inline constexpr const char* MISSING_SUFFIX = " — файла нет";
inline constexpr const char* DEST_TAKEN_TEXT =
    "на месте назначения уже есть файл или непустая папка";
inline constexpr const char* INTO_ITSELF_TEXT = "нельзя перенести папку внутрь себя самой";
inline constexpr const char* CHANGED_WHILE_COPIED_TEXT =
    "файл изменился во время копирования — источник оставлен на месте";

// (files, bytes) of a tree, links not followed: a folder is entered, anything else counts as
// one file of its own size; an unreadable folder is the error.
struct TreeCount {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const TreeCount&) const = default;
};
std::expected<TreeCount, std::string> count_tree(const std::filesystem::path& dir);

// Copies the tree at src into dest, which must not exist yet: folders made again with their
// permission bits, files through a flushed part file checked against the source (content,
// permission bits and times kept), symbolic links as links. A pipe, device or socket stops the
// copy, and what it made goes again. Everything made is noted as an own write. The number of files
// and links copied.
std::expected<std::uint64_t, std::string> copy_tree(const std::filesystem::path& src,
                                                    const std::filesystem::path& dest);

// ---- Page commands --------------------------------------------------------------------------

std::expected<std::string, std::string> projfs_move_file(std::string src, std::string dir);
// 0: nothing to move; 1: moved in one step; else the number of files copied across volumes.
std::expected<std::uint64_t, std::string> projfs_move_tree(std::string src, std::string dest);
std::expected<std::string, std::string> projfs_place(lib::App& app, std::string dir,
                                                     std::string src, bool link,
                                                     std::optional<std::string> job);
// {copied, missing, dir}.
std::expected<json, std::string> projfs_collect(std::vector<std::string> files, std::string dest);

}  // namespace projfs

namespace project {

inline constexpr const char* BAD_STEM_TEXT = "негодное имя файла";
inline constexpr const char* FILE_GONE_TEXT = "файла проекта нет на месте";
inline constexpr const char* NAME_TAKEN_TEXT = "файл с таким именем уже есть";
inline constexpr const char* FOLDER_GONE_TEXT = "папки задачи нет на месте";
inline constexpr const char* COPY_BROKE_TEXT = "копирование сорвалось: ";
inline constexpr const char* OLD_STAYED_TEXT = "копия готова, но старая папка не убралась: ";
inline constexpr const char* NOT_IN_PROJECT_TEXT = "файл лежит не в папке проекта — его не трогаем";
inline constexpr const char* NO_HOME_TEXT = "нет домашней папки";
inline constexpr const char* NO_NAME_TEXT = "нет имени файла";
inline constexpr const char* TRASH_COPY_DIFFERS_TEXT = "копия в корзину не сошлась по размеру";

// "скопировано не всё: было <files> файлов (<bytes> байт), стало <files> (<bytes>)".
std::string short_copy_text(std::uint64_t files, std::uint64_t bytes, std::uint64_t got_files,
                            std::uint64_t got_bytes);

// Puts a regular file into the home trash by copying (for a volume that keeps no trash of its
// own): a record written first under a free name, the copy checked against the source before the
// source goes.
std::expected<void, std::string> copy_into_home_trash(const std::filesystem::path& file,
                                                      const std::filesystem::path& trash_dir);

std::expected<std::string, std::string> vornproject_rename_file(std::string file, std::string stem);
std::expected<std::string, std::string> vornproject_move(std::string from, std::string to_parent,
                                                         std::string name);
std::expected<void, std::string> os_trash_in_project(std::string root, std::string path);

}  // namespace project
