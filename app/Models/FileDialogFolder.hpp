#pragma once
// The folder that open and save dialogs start in: the folder of the last file chosen in
// one of them, kept in the user defaults, while it still exists; else the home folder.
// Never the working directory.

#include "app/Models/UserDefaults.hpp"

#include <filesystem>

namespace kv::app {

class FileDialogFolder {
public:
    static constexpr const char* kKey = "fileDialogFolder";

    explicit FileDialogFolder(UserDefaults& defaults) : defaults_(defaults) {}

    /// The last folder used when it is an absolute path to a folder that exists, else home.
    std::filesystem::path start() const;
    /// Keeps the folder of `chosenFile` (absolute) for the next dialog.
    void remember(const std::filesystem::path& chosenFile);

private:
    UserDefaults& defaults_;
};

}  // namespace kv::app
