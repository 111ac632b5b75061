// The shell and profile tests run with a QApplication on the offscreen platform, with
// HOME and the XDG folders in a private temporary folder.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::string base = (std::filesystem::temp_directory_path() / "kv-shell-home-XXXXXX").string();
    if (!::mkdtemp(base.data())) return 2;
    ::setenv("HOME", base.c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) ::unsetenv(name);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    return result;
}
