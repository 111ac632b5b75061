/*
 * Keeps the folder of the last chosen file as text under one defaults key and checks it again on
 * each read, so a folder deleted since then falls back to home.
 */
#include "app/Models/FileDialogFolder.hpp"

#include <QDir>

#include <system_error>

namespace kv::app {

std::filesystem::path FileDialogFolder::start() const {
    if (auto stored = defaults_.string(kKey)) {
        const std::filesystem::path folder(*stored);
        std::error_code error;
        // With an error_code the check returns false for a folder that cannot be examined, instead
        // of throwing.
        if (folder.is_absolute() && std::filesystem::is_directory(folder, error)) return folder;
    }
    return std::filesystem::path(QDir::homePath().toStdString());
}

void FileDialogFolder::remember(const std::filesystem::path& chosenFile) {
    if (!chosenFile.is_absolute() || !chosenFile.has_parent_path()) return;
    defaults_.set(kKey, chosenFile.parent_path().lexically_normal().string());
}

}  // namespace kv::app
