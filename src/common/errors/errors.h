// The error registry: every failure that ends a job, with its exit code and message.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/log/logger.h"

namespace velm {

// One registry entry: item 0 is the code (the front end's exit status), item 1 the message.
struct ErrorEntry {
  int code;
  std::string_view message;

  constexpr int first() const { return code; }
  constexpr std::string_view second() const { return message; }
  friend constexpr bool operator==(const ErrorEntry&, const ErrorEntry&) = default;
};

template <std::size_t I>
constexpr auto get(const ErrorEntry& e) {
  static_assert(I < 2, "an entry is a pair");
  if constexpr (I == 0) {
    return e.code;
  } else {
    return e.message;
  }
}

// Members are class-level constants; job classes derive from it (as IError, RError, BError).
struct VelmErrors {
  static constexpr ErrorEntry SINGLE_ERROR{2, "已有同类任务正在运行"};
  static constexpr ErrorEntry CONTAINER_NOT_INSTALL{3, "容器运行时 crun 未安装"};
  static constexpr ErrorEntry PACKAGE_NOT_EXIST{4, "软件包文件不存在"};
  static constexpr ErrorEntry RELEASE_NOT_EXIST{5, "运行环境不存在"};
  static constexpr ErrorEntry PACKAGE_DEPENDS_ERROR{6, "软件包依赖关系无法排序"};
  static constexpr ErrorEntry PACKAGE_DPKG_EXISTS{7, "软件包已由 dpkg 安装但没有安装记录"};
  static constexpr ErrorEntry ARCH_ERROR{8, "软件包架构与系统不匹配"};
  static constexpr ErrorEntry PACKAGE_UNPACK_FAIL{9, "软件包解压失败"};
  static constexpr ErrorEntry OVSEC_REJECT_INSTALL{10, "应用安全服务拒绝安装"};
  static constexpr ErrorEntry PACKAGE_INSTALL_FAIL{11, "软件包安装失败"};
  static constexpr ErrorEntry DEPENDS_ERROR{12, "软件包依赖错误"};
  static constexpr ErrorEntry REMOVE_ERROR{13, "软件包卸载失败"};
  static constexpr ErrorEntry OVSEC_REJECT_REMOVE{14, "应用安全服务拒绝卸载"};
  static constexpr ErrorEntry INSUFFICIENT_SPACE{15, "磁盘空间不足"};
  static constexpr ErrorEntry ALREADY_EXISTS{16, "运行环境已存在"};
  static constexpr ErrorEntry NETWORK_ERROR{17, "无法连接软件源"};
  static constexpr ErrorEntry UNSUPPORTED_ARCH{18, "不支持的系统架构"};
  static constexpr ErrorEntry BUILD_INSTALL_ERROR{19, "基础环境构建失败"};
  static constexpr ErrorEntry UNSUPPORTED_RELEASE{20, "不支持的版本"};
  static constexpr ErrorEntry RELEASE_CONFIG_NOT_EXIST{21, "版本配置文件不存在"};
  static constexpr ErrorEntry ARGS_ERROR{22, "参数错误"};
  static constexpr ErrorEntry TAR_NOT_FOUND_ERROR{23, "导入的压缩包不存在"};
  static constexpr ErrorEntry INSTALL_START_FAILED{24, "安装任务启动失败"};
  // Our own, for failures that no entry above names, so that a failed job never exits with a
  // code outside the registry: a system file (release.json, velm.json, install.json, ...) that
  // cannot be read or holds the wrong kind of value, and any other failure that ends a job.
  static constexpr ErrorEntry CONFIG_FILE_ERROR{25, "配置文件无法读取或内容无效"};
  static constexpr ErrorEntry UNEXPECTED_ERROR{26, "任务因意外错误而中止"};
  // Our own: the configured back-end type names no usable back-end.
  static constexpr ErrorEntry CONTAINER_TYPE_ERROR{27, "配置的容器类型不可用"};
  // Ours: the import's move or extraction failed, or the archive held more than its root.
  static constexpr ErrorEntry IMPORT_UNPACK_ERROR{28, "导入的压缩包无法解包"};
  // Ours: crun cannot run containers on the host's cgroup layout; nothing was changed.
  static constexpr ErrorEntry CGROUP_LAYOUT_ERROR{29, "本机的 cgroup 布局无法运行容器"};
  // Our own: `velm stop` and `velm cp` that did nothing (the run agent reads 0 as stopped).
  static constexpr ErrorEntry INSTANCE_STOP_FAIL{40, "没有停止任何运行实例"};
  static constexpr ErrorEntry FILE_COPY_FAIL{41, "文件复制失败"};
  // Our own: the in-place upgrade migration ended early or left applications out.
  static constexpr ErrorEntry UPGRADE_ERROR{45, "升级迁移未完成"};
  // Ours: a caller who is not root and whom polkit did not grant the run of an application, or
  // who cannot reach the run agent that starts it; nothing ran.
  static constexpr ErrorEntry RUN_NOT_AUTHORIZED{50, "未获授权运行应用"};
  static constexpr ErrorEntry RUN_AGENT_UNAVAILABLE{51, "无法连接运行代理"};

  // Every entry, in declaration order.
  static const std::map<std::string_view, ErrorEntry>& entries();
  // Code to message, for every entry.
  static const std::map<int, std::string>& error_code();
  // The job service's lookup: the entry's text, or "未知错误（代码：N）".
  static std::string message_for(int code);
};

// The runtime error that ends a job; it carries the whole entry. It reaches the user once: a
// job that has a log throws it through the constructor that logs it, and the front end prints
// the entry's text on stderr for one that nobody reported.
class VelmError : public std::runtime_error {
 public:
  explicit VelmError(const ErrorEntry& entry)
      : std::runtime_error(std::string(entry.message)), entry_(entry) {}
  // Logs `text` (the entry's own text when empty) at ERROR on `log`: the error is reported.
  VelmError(const ErrorEntry& entry, Logger& log, std::string_view text = {}) : VelmError(entry) {
    log.error(text.empty() ? entry.message : text);
    reported_ = true;
  }
  const ErrorEntry& entry() const noexcept { return entry_; }
  int code() const noexcept { return entry_.code; }
  // Logged where the job logs; the front end adds nothing.
  bool reported() const noexcept { return reported_; }

 private:
  ErrorEntry entry_;
  bool reported_ = false;
};

// "Exits the process with status N" inside a job: the front end returns it from main.
struct ProcessExit {
  int status;
};

}  // namespace velm

template <>
struct std::tuple_size<velm::ErrorEntry> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, velm::ErrorEntry> {
  using type = int;
};
template <>
struct std::tuple_element<1, velm::ErrorEntry> {
  using type = std::string_view;
};
