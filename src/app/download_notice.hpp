#pragma once
// The user learns where a download went: a desktop notification when it has finished, with "open"
// and "show in folder", or one saying that it failed.
#include <string>

#include "shell/app.hpp"

namespace ivra {

inline constexpr const char* DOWNLOAD_DONE_SUMMARY = "다운로드 완료";
inline constexpr const char* DOWNLOAD_FAILED_SUMMARY = "다운로드 실패";
inline constexpr const char* DOWNLOAD_UNNAMED = "이름 없는 파일";
inline constexpr const char* ACTION_OPEN = "open";
inline constexpr const char* ACTION_SHOW_IN_FOLDER = "show_in_folder";
inline constexpr const char* ACTION_OPEN_LABEL = "열기";
inline constexpr const char* ACTION_SHOW_IN_FOLDER_LABEL = "폴더에서 보기";

// `file` is where the download was written, empty when it never got a place. Main thread.
void notify_download_finished(const shell::App& app, bool success, const std::string& file);

}  // namespace ivra
