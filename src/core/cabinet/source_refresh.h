#pragma once

#include "connectors/gdrive_importer.h"

#include <functional>
#include <optional>
#include <string>

namespace core {

class Workspace;

// What a re-read needs from the program around it; every hook may be empty.
struct RefreshHooks {
    // The connectivity monitor's view; empty counts as offline.
    std::function<bool()> is_connected;
    // Drive connector: file id, MIME type -> the download. Empty: no
    // connector, every download fails.
    std::function<connectors::DriveDownload(const std::string& file_id, const std::string& mime_type)>
        drive_download;
    // After a successful re-read, with the key: the window sync (handed to the
    // window thread) and the entity-network update. The cabinet window redraws
    // on the cabinet's own change signal.
    std::function<void(const std::string& key)> on_refreshed;
};

// `refresh_specific_file`: re-reads one linked entry of the workspace's
// cabinet from its source and replaces it (and its exploded children) keeping
// the link and the auto-refresh flag. True when the entry was re-read and replaced. Runs on
// the caller's thread; never throws.
bool refresh_specific_file(Workspace& workspace, const std::string& filename, const RefreshHooks& hooks = {});

// A linked local file read again for the entry whose content is given: the
// loader's entry named like the content's SourceTable (a workbook's sheet)
// when it gives several, else its first. None when the loader gives nothing
// or an error text.
std::optional<std::string> read_local_source(const std::string& current_content, const std::string& path);

}  // namespace core
