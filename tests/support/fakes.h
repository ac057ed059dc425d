#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/broadcaster.h"
#include "platform/sender_link.h"

namespace nimbrel::testing {

// Records every broadcast in order.
class RecordingBroadcaster : public Broadcaster {
public:
    void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(event, payload);
    }
    size_t count(const std::string& event) const {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto& e : events) n += e.first == event;
        return n;
    }
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

// Records every line written to the sender.
class RecordingLink : public SenderLink {
public:
    void write(std::string_view payload) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(payload);
    }
    std::string port_name() const override { return port; }
    std::string port = "/dev/ttyUSB0";
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

// A fresh folder under the system temp directory, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Makes a folder unwritable for the scope, also for root (which ignores mode
// bits) by setting the immutable attribute. ok() is false where neither works.
class ReadOnlyDir {
public:
    explicit ReadOnlyDir(const std::filesystem::path& dir);
    ~ReadOnlyDir();
    bool ok() const { return ok_; }

private:
    std::filesystem::path dir_;
    bool immutable_ = false;
    bool ok_ = false;
};

std::string slurp(const std::filesystem::path& file);
void spit(const std::filesystem::path& file, const std::string& text);

}  // namespace nimbrel::testing
