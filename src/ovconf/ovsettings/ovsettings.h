// Settings: the object interface over the layered settings library libovconf2.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velm::ovconf {

// The library's handle record: opaque, only ever pointed to.
struct ZSettings;
using ZSettingsPtr = ZSettings*;
// The library's generic callback type, and the form in which it calls change callbacks.
using ZCallBack = void (*)();
using ChangedCallback = void (*)(ZSettingsPtr settings, const char* key, void* user_data);

// The library cannot be opened: four lines naming the candidate and the loader's error.
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A function of the table is missing: the loader's own symbol error.
class SymbolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text going to the library has no UTF-8 form.
class EncodingError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A text coming from the library is not valid UTF-8.
class DecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens libovconf2 and resolves its functions, once per process; a failure is kept and thrown
// again by every later call, never retried. Every other function here calls it first.
void load();

namespace detail {
struct HandleGuard;
struct CallbackEntry;
}  // namespace detail

// ZSettings 配置对象的面向对象封装
// One open configuration group (a configuration id at a version). An object made by new_,
// new_extends or get_child owns its handle and releases it once; the object handed to a change
// callback is a view that never releases it.
class Settings {
 public:
  // The caller's change callback: (view of the handle, key, user data). User data is always null:
  // the binding registers every connection without any.
  using Callback = std::function<void(Settings& settings, const std::string& key, void* user_data)>;

  // 内部构造函数，使用 Settings.new() 创建实例: takes ownership of ptr.
  explicit Settings(ZSettingsPtr ptr);
  // 析构函数，自动销毁句柄
  ~Settings();
  Settings(Settings&& other) noexcept;
  Settings& operator=(Settings&& other) noexcept;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // 创建指定id和version的配置句柄; throws std::runtime_error "无法创建配置句柄: <id> (version:
  // <v>)".
  static Settings new_(const std::string& app_id, const std::string& version = "1.0");
  // 以旧id的配置为模板，创建一个新的id; throws
  // std::runtime_error "无法创建扩展配置句柄: <new_id> (从 <old_id>)".
  static Settings new_extends(const std::string& old_id, const std::string& new_id,
                              const std::string& version);

  // 销毁配置句柄: releases the handle if still held; a view and a released object do nothing. Waits
  // for change callbacks of this handle running on other threads, so none runs after it returns.
  void destroy();
  bool is_open() const { return _ptr != nullptr; }
  bool is_view() const { return !owner_; }

  // Schema and key metadata. Every method below throws std::logic_error on a released object.
  // 获取句柄的配置id
  std::optional<std::string> get_id() const;
  // 获取句柄的配置版本
  std::optional<std::string> get_version() const;
  // 获取组的简要描述
  std::optional<std::string> get_schema_summary() const;
  // 获取组的详细描述
  std::optional<std::string> get_schema_description() const;
  // 获取配置句柄的子组配置句柄
  std::optional<Settings> get_child(const std::string& name) const;
  // 列举配置组的所有子组
  std::optional<std::vector<std::string>> list_children() const;
  // 列举配置组的所有键
  std::optional<std::vector<std::string>> list_keys() const;
  // 获取配置项的取值范围: "min,max" 或 "{nick : value}"
  std::optional<std::string> get_range(const std::string& key) const;

  // 检查要设置的值是否在键的取值范围内
  bool range_check(const std::string& key, const std::string& value) const;
  // 设置键的键值
  bool set_value(const std::string& key, const std::string& value) const;
  // 获取键的值（符合glib类型标签的数据字符串）
  std::optional<std::string> get_value(const std::string& key) const;
  // 获取键的默认值（符合glib类型标签的数据字符串）
  std::optional<std::string> get_default_value(const std::string& key) const;
  // 将键值复位为默认值
  void reset(const std::string& key) const;

  // 设置bool类型的键值
  bool set_boolean(const std::string& key, bool value) const;
  // Only a bool is a truth value here: a pointer or a number never converts silently.
  template <class T>
  bool set_boolean(const std::string& key, T value) const = delete;
  // 获取bool类型的键值
  bool get_boolean(const std::string& key) const;
  // 获取bool类型的键默认值
  bool get_default_boolean(const std::string& key) const;

  // 设置double类型的键值
  bool set_double(const std::string& key, double value) const;
  // 获取double类型的键值
  double get_double(const std::string& key) const;
  // 获取double类型的键默认值
  double get_default_double(const std::string& key) const;

  // Integers reach the library reduced to its C width (modulo 2^32 or 2^64); bool is refused.
  // 设置枚举类型的键值
  template <std::integral T>
  bool set_enum(const std::string& key, T value) const {
    return set_enum_c(key, static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
  }
  bool set_enum(const std::string& key, bool value) const = delete;
  // 获取枚举类型的键值
  std::int32_t get_enum(const std::string& key) const;
  // 获取枚举类型的键默认值
  std::int32_t get_default_enum(const std::string& key) const;

  // 设置int类型的键值
  template <std::integral T>
  bool set_int(const std::string& key, T value) const {
    return set_int_c(key, static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
  }
  bool set_int(const std::string& key, bool value) const = delete;
  // 获取int类型的键值
  std::int32_t get_int(const std::string& key) const;
  // 获取int类型的键默认值
  std::int32_t get_default_int(const std::string& key) const;

  // 设置int64类型的键值
  template <std::integral T>
  bool set_int64(const std::string& key, T value) const {
    return set_int64_c(key, static_cast<std::int64_t>(static_cast<std::uint64_t>(value)));
  }
  bool set_int64(const std::string& key, bool value) const = delete;
  // 获取int64类型的键值
  std::int64_t get_int64(const std::string& key) const;
  // 获取int64类型的键默认值
  std::int64_t get_default_int64(const std::string& key) const;

  // 设置uint类型的键值
  template <std::integral T>
  bool set_uint(const std::string& key, T value) const {
    return set_uint_c(key, static_cast<std::uint32_t>(value));
  }
  bool set_uint(const std::string& key, bool value) const = delete;
  // 获取uint类型的键值
  std::uint32_t get_uint(const std::string& key) const;
  // 获取uint类型的键默认值
  std::uint32_t get_default_uint(const std::string& key) const;

  // 设置uint64类型的键值
  template <std::integral T>
  bool set_uint64(const std::string& key, T value) const {
    return set_uint64_c(key, static_cast<std::uint64_t>(value));
  }
  bool set_uint64(const std::string& key, bool value) const = delete;
  // 获取uint64类型的键值
  std::uint64_t get_uint64(const std::string& key) const;
  // 获取uint64类型的键默认值
  std::uint64_t get_default_uint64(const std::string& key) const;

  // 设置string类型的键值
  bool set_string(const std::string& key, const std::string& value) const;
  // 获取string类型的键值
  std::optional<std::string> get_string(const std::string& key) const;
  // 获取string类型的键默认值
  std::optional<std::string> get_default_string(const std::string& key) const;

  // An absent element becomes a null entry, which ends the list the library sees.
  // 设置字符串列表类型的键值
  bool set_strv(const std::string& key, const std::vector<std::optional<std::string>>& value) const;
  bool set_strv(const std::string& key, const std::vector<std::string>& value) const;
  // 获取字符串列表类型的键值
  std::optional<std::vector<std::string>> get_strv(const std::string& key) const;
  // 获取字符串列表类型的键默认值
  std::optional<std::vector<std::string>> get_default_strv(const std::string& key) const;

  // 获取键的详细描述
  std::optional<std::string> get_description(const std::string& key) const;
  // 获取键的简要描述
  std::optional<std::string> get_summary(const std::string& key) const;
  // 获取键的类型标签字符串
  std::optional<std::string> get_type(const std::string& key) const;
  // 检查键值是否可写
  bool is_writable(const std::string& key) const;
  // 检测组内是否存在某个键
  bool has_key(const std::string& key) const;

  // 注册changed信号的回调函数: subscribes to "changed" (key absent or empty) or "changed:<key>";
  // returns the library's connection id. The connection lasts until the handle is released. A
  // callback that throws is reported on standard error; the library never sees the error.
  unsigned long connect_changed(Callback callback,
                                const std::optional<std::string>& key = std::nullopt);

 private:
  struct ViewTag {};
  Settings(ZSettingsPtr ptr, ViewTag, std::shared_ptr<detail::HandleGuard> guard);
  // The callback entry's body: the library calls it for every connection of the binding.
  static void deliver(ZSettingsPtr ptr, const char* key, void* user_data);

  ZSettingsPtr handle() const;
  bool set_enum_c(const std::string& key, std::int32_t value) const;
  bool set_int_c(const std::string& key, std::int32_t value) const;
  bool set_int64_c(const std::string& key, std::int64_t value) const;
  bool set_uint_c(const std::string& key, std::uint32_t value) const;
  bool set_uint64_c(const std::string& key, std::uint64_t value) const;

  ZSettingsPtr _ptr = nullptr;
  bool owner_ = true;
  std::map<unsigned long, std::shared_ptr<detail::CallbackEntry>> _callbacks;
  std::shared_ptr<detail::HandleGuard> guard_;
};

// Module functions: no handle needed.
// 重新加载配置文件
void reload();
// 列举指定app、指定version的所有id
std::optional<std::vector<std::string>> list_schemas(const std::string& app,
                                                     const std::string& version);
// 获取app列表
std::optional<std::vector<std::string>> list_applications();
// 获取指定app的版本号列表
std::optional<std::vector<std::string>> list_versions(const std::string& app);
// 将配置数据以app为单位生成配置文件到指定目录
bool save_user_configure(const std::string& path);
// 检查配置id是否存在
bool is_schema(const std::string& id_, const std::string& version);
// 获取指定应用的所有schema IDs, e.g. get_all_schemas("velm-default_deploy", "1.0"): as
// list_schemas, but an empty list wherever that gives absent.
std::vector<std::string> get_all_schemas(const std::string& app, const std::string& version);

}  // namespace velm::ovconf
