// The third-party headers a developers' tree precompiles once per target (KV_PRECOMPILE_HEADERS):
// each group only where the target uses that library, told by the definitions its link brings.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

// The message types' coding: the parser's templates are instantiated once, in the header.
#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#endif

#if defined(FMT_SHARED)
#include <fmt/format.h>
#endif

#if defined(ASIO_STANDALONE)
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#endif

#if defined(QT_CORE_LIB)
#include <QCoreApplication>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#endif

#if defined(QT_WIDGETS_LIB)
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <QWidget>
#endif

#if defined(QT_TESTLIB_LIB)
#include <QTest>
#endif

#if defined(GTEST_HAS_PTHREAD)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#endif
