#pragma once
// A desktop application of the test's own: a program file (never run), its desktop entry
// in an applications folder and its icon in a hicolor folder that the icon theme searches
// while the fixture lives.

#include "app/Models/ProfileEditor/ApplicationPicking.hpp"
#include "app/Shell/ShellTestSupport.hpp"

#include <QIcon>
#include <QImage>
#include <QPainter>

#include <filesystem>
#include <string>

namespace kv::testing {

class DesktopApplicationFixture {
public:
    static constexpr const char* kIconName = "kv-test-browser";

    /// `program`: the executable's file name, as connections name their application.
    explicit DesktopApplicationFixture(const std::string& program = "firefox-esr")
        : savedThemePaths_(QIcon::themeSearchPaths()) {
        const auto executable = root_ / "lib" / program / program;
        writeText(executable, "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
        writeText(root_ / "share/applications" / (program + ".desktop"),
                  "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + executable.string() +
                      " %u\nIcon=" + kIconName + "\n\n[Desktop Action new-window]\nIcon=other\n");
        const auto icon = root_ / "share/icons/hicolor/48x48/apps" / (std::string(kIconName) + ".png");
        std::filesystem::create_directories(icon.parent_path());
        drawIcon().save(QString::fromStdString(icon.string()));
        QIcon::setThemeSearchPaths(savedThemePaths_ +
                                   QStringList{QString::fromStdString((root_ / "share/icons").string())});
    }
    ~DesktopApplicationFixture() { QIcon::setThemeSearchPaths(savedThemePaths_); }
    DesktopApplicationFixture(const DesktopApplicationFixture&) = delete;
    DesktopApplicationFixture& operator=(const DesktopApplicationFixture&) = delete;

    /// Folders that hold only this application; programs are found by their full path.
    kv::app::ApplicationPickerPlaces places() const { return {{root_ / "share/applications"}, "/nonexistent"}; }
    const std::filesystem::path& root() const { return root_.path(); }

private:
    // A browser-like round icon: an orange ring round a blue globe.
    static QImage drawIcon() {
        QImage image(48, 48, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 120, 0));
        painter.drawEllipse(2, 2, 44, 44);
        painter.setBrush(QColor(40, 90, 220));
        painter.drawEllipse(10, 10, 28, 28);
        painter.setBrush(QColor(255, 200, 40));
        painter.drawEllipse(16, 14, 10, 10);
        return image;
    }

    TempDir root_;
    QStringList savedThemePaths_;
};

}  // namespace kv::testing
