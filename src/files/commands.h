/*
 * Compile-time table that ties command names to the functions that carry them out, in the files,
 * exportfs, docs_module, pdf, upload and media namespaces. A row joins three things: the function
 * as a template argument, the list of what that function is fed, and the name in the parentheses.
 * The row's kind states how the call is to be run: nearly all rows are blocking_row, while
 * upload_channel is a sync_row and print_html_to_pdf an async_row that is also handed a responder.
 * No logic lives here, so a new command needs its function declared in one of the included headers
 * and a row in FILES.
 */
#pragma once
// The files wing's page commands: object folders, attachments, export folders, documents, uploads
// and the media pool.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/core/dispatch.h"
#include "src/files/docs_module.h"
#include "src/files/exportfs.h"
#include "src/files/files.h"
#include "src/files/media.h"
#include "src/files/pdf.h"
#include "src/files/upload.h"

namespace lib::rows {

// The strings are the contract with the caller: the name in the parentheses and the key names must
// change together with whoever sends them, and the compiler cannot notice a mismatch on that side.
// For example, rename_folder expects "objectId" and "newName", while rename_attachment expects
// "objectId", "from" and "to". Keys typed std::optional, such as "parentId", "take", "size" and
// "force", are the ones whose function accepts a missing value. upload_channel and upload_chunk
// declare no keys and receive the raw request instead. std::to_array counts the rows itself, so
// adding or removing one needs no size to be updated.
inline constexpr auto FILES = std::to_array<Row>({
    sync_row<&upload::upload_channel, raw_request>("upload_channel"),
    blocking_row<&files::ensure_folder, app_handle, key<S, "objectId">, key<S, "name">,
                 key<std::optional<S>, "parentId">>("ensure_folder"),
    blocking_row<&files::get_folder_path, app_handle, key<S, "objectId">>("get_folder_path"),
    blocking_row<&files::rename_folder, app_handle, key<S, "objectId">, key<S, "newName">>(
        "rename_folder"),
    blocking_row<&files::reparent_folder, app_handle, key<S, "objectId">,
                 key<std::optional<S>, "newParentId">>("reparent_folder"),
    blocking_row<&files::point_folder_to, app_handle, key<S, "objectId">, key<S, "chosenPath">>(
        "point_folder_to"),
    blocking_row<&files::rebuild_file_index, app_handle>("rebuild_file_index"),
    blocking_row<&files::import_folder, app_handle, key<S, "objectId">, key<S, "dir">,
                 key<std::optional<bool>, "take">>("import_folder"),
    blocking_row<&files::vornproject_owner_of, app_handle, key<S, "root">>("vornproject_owner_of"),
    blocking_row<&files::purge_downloader_leftovers, app_handle>("purge_downloader_leftovers"),
    blocking_row<&files::list_attachments, app_handle, key<S, "objectId">>("list_attachments"),
    blocking_row<&files::save_attachment, app_handle, key<S, "objectId">, key<S, "filename">,
                 key<S, "base64Data">>("save_attachment"),
    blocking_row<&files::import_attachment, app_handle, key<S, "objectId">, key<S, "filename">,
                 key<S, "sourcePath">, key<std::optional<bool>, "take">>("import_attachment"),
    blocking_row<&files::read_attachment, app_handle, key<S, "objectId">, key<S, "filename">>(
        "read_attachment"),
    blocking_row<&files::rename_attachment, app_handle, key<S, "objectId">, key<S, "from">,
                 key<S, "to">>("rename_attachment"),
    blocking_row<&files::move_attachment, app_handle, key<S, "fromObject">, key<S, "toObject">,
                 key<S, "filename">>("move_attachment"),
    blocking_row<&files::delete_attachment, app_handle, key<S, "objectId">, key<S, "filename">>(
        "delete_attachment"),
    blocking_row<&files::sweep_attachment_trash, app_handle, key<std::int64_t, "retentionDays">>(
        "sweep_attachment_trash"),
    blocking_row<&exportfs::save_export_image, key<S, "name">, key<S, "base64Data">>(
        "save_export_image"),
    blocking_row<&exportfs::link_export_image, key<S, "from">, key<S, "to">>("link_export_image"),
    blocking_row<&exportfs::delete_export_temp, key<std::vector<S>, "names">>("delete_export_temp"),
    blocking_row<&exportfs::write_export_bytes, key<S, "path">, key<S, "base64Data">>(
        "write_export_bytes"),
    blocking_row<&exportfs::write_export_file, key<S, "path">, key<S, "content">>(
        "write_export_file"),
    blocking_row<&exportfs::export_write, key<S, "root">, key<S, "rel">, key<S, "text">>(
        "export_write"),
    blocking_row<&exportfs::export_unlink, key<S, "root">, key<S, "rel">>("export_unlink"),
    blocking_row<&exportfs::export_list, key<S, "dir">>("export_list"),
    blocking_row<&exportfs::export_weigh, key<std::vector<S>, "dirs">>("export_weigh"),
    blocking_row<&exportfs::files_weigh, key<std::vector<S>, "paths">>("files_weigh"),
    blocking_row<&exportfs::paths_exist, key<std::vector<S>, "paths">>("paths_exist"),
    blocking_row<&exportfs::dir_mtime, key<S, "path">>("dir_mtime"),
    blocking_row<&exportfs::disk_free, key<S, "path">>("disk_free"),
    blocking_row<&docs_module::read_document, key<S, "path">>("read_document"),
    blocking_row<&docs_module::image_color_profile, key<S, "path">>("image_color_profile"),
    blocking_row<&docs_module::docx_write, key<S, "path">, key<docx::DocxDoc, "doc">>("docx_write"),
    async_row<&pdf::print_html_to_pdf, responder, app_handle, key<S, "html">, key<S, "name">>(
        "print_html_to_pdf"),
    blocking_row<&upload::upload_begin, app_handle>("upload_begin"),
    blocking_row<&upload::upload_chunk, raw_request>("upload_chunk"),
    blocking_row<&upload::upload_abort, key<S, "id">>("upload_abort"),
    blocking_row<&upload::upload_finish_attachment, app_handle, key<S, "id">, key<S, "objectId">,
                 key<S, "name">, key<std::optional<std::uint64_t>, "size">>(
        "upload_finish_attachment"),
    blocking_row<&upload::upload_finish_put, key<S, "id">, key<S, "dir">, key<S, "name">,
                 key<std::optional<std::uint64_t>, "size">>("upload_finish_put"),
    blocking_row<&upload::upload_finish_into, key<S, "id">, key<S, "dir">, key<S, "name">>(
        "upload_finish_into"),
    blocking_row<&upload::upload_finish_media, app_handle, key<S, "id">, key<S, "ext">>(
        "upload_finish_media"),
    blocking_row<&media::save_media, app_handle, key<S, "base64Data">, key<S, "ext">>("save_media"),
    blocking_row<&media::save_media_from_path, app_handle, key<S, "path">>("save_media_from_path"),
    blocking_row<&media::get_media_path, app_handle, key<S, "relpath">>("get_media_path"),
    blocking_row<&media::pool_adopt, app_handle, key<S, "root">, key<std::vector<S>, "names">>(
        "pool_adopt"),
    blocking_row<&media::pool_export, app_handle, key<std::vector<S>, "names">, key<S, "dir">>(
        "pool_export"),
    blocking_row<&media::media_gc, app_handle, key<std::vector<S>, "liveMedia">,
                 key<std::vector<S>, "liveProxies">, key<std::optional<bool>, "force">>("media_gc"),
    blocking_row<&media::web_image_fetch, key<S, "url">>("web_image_fetch"),
});

}  // namespace lib::rows
