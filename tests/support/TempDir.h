// Runs a test inside a fresh temporary working directory, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

#include <unistd.h>

struct TempDir
{
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::path path;

    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "brackwater-XXXXXX").string();
        path = mkdtemp(pattern.data());
        std::filesystem::current_path(path);
    }
    ~TempDir()
    {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(path);
    }
};
