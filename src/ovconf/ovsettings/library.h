// The open libovconf2 (internal): lookup, the 55 resolved functions, boundary conversions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovconf/ovsettings/ovsettings.h"

namespace velm::ovconf {

// The table, in the order in which the functions are resolved: name, result, parameters.
#define VELM_OVCONF2_FUNCTIONS(X)                                                           \
  X(zel_conf2_new, ZSettingsPtr, (const char*, const char*))                                \
  X(zel_conf2_zsettings_destroy, void, (ZSettingsPtr))                                      \
  X(zel_conf2_get_id, char*, (ZSettingsPtr))                                                \
  X(zel_conf2_get_version, char*, (ZSettingsPtr))                                           \
  X(zel_conf2_get_child, ZSettingsPtr, (ZSettingsPtr, const char*))                         \
  X(zel_conf2_list_children, char**, (ZSettingsPtr))                                        \
  X(zel_conf2_list_keys, char**, (ZSettingsPtr))                                            \
  X(zel_conf2_get_range, char*, (ZSettingsPtr, const char*))                                \
  X(zel_conf2_range_check, int, (ZSettingsPtr, const char*, const char*))                   \
  X(zel_conf2_set_value, int, (ZSettingsPtr, const char*, const char*))                     \
  X(zel_conf2_get_value, char*, (ZSettingsPtr, const char*))                                \
  X(zel_conf2_get_default_value, char*, (ZSettingsPtr, const char*))                        \
  X(zel_conf2_set_boolean, int, (ZSettingsPtr, const char*, int))                           \
  X(zel_conf2_get_boolean, int, (ZSettingsPtr, const char*))                                \
  X(zel_conf2_get_default_boolean, int, (ZSettingsPtr, const char*))                        \
  X(zel_conf2_set_double, int, (ZSettingsPtr, const char*, double))                         \
  X(zel_conf2_get_double, double, (ZSettingsPtr, const char*))                              \
  X(zel_conf2_get_default_double, double, (ZSettingsPtr, const char*))                      \
  X(zel_conf2_set_enum, int, (ZSettingsPtr, const char*, int))                              \
  X(zel_conf2_get_enum, int, (ZSettingsPtr, const char*))                                   \
  X(zel_conf2_get_default_enum, int, (ZSettingsPtr, const char*))                           \
  X(zel_conf2_set_int, int, (ZSettingsPtr, const char*, int))                               \
  X(zel_conf2_get_int, int, (ZSettingsPtr, const char*))                                    \
  X(zel_conf2_get_default_int, int, (ZSettingsPtr, const char*))                            \
  X(zel_conf2_set_int64, int, (ZSettingsPtr, const char*, long))                            \
  X(zel_conf2_get_int64, long, (ZSettingsPtr, const char*))                                 \
  X(zel_conf2_get_default_int64, long, (ZSettingsPtr, const char*))                         \
  X(zel_conf2_set_uint, int, (ZSettingsPtr, const char*, unsigned int))                     \
  X(zel_conf2_get_uint, unsigned int, (ZSettingsPtr, const char*))                          \
  X(zel_conf2_get_default_uint, unsigned int, (ZSettingsPtr, const char*))                  \
  X(zel_conf2_set_uint64, int, (ZSettingsPtr, const char*, unsigned long))                  \
  X(zel_conf2_get_uint64, unsigned long, (ZSettingsPtr, const char*))                       \
  X(zel_conf2_get_default_uint64, unsigned long, (ZSettingsPtr, const char*))               \
  X(zel_conf2_set_string, int, (ZSettingsPtr, const char*, const char*))                    \
  X(zel_conf2_get_string, char*, (ZSettingsPtr, const char*))                               \
  X(zel_conf2_get_default_string, char*, (ZSettingsPtr, const char*))                       \
  X(zel_conf2_set_strv, int, (ZSettingsPtr, const char*, char**))                           \
  X(zel_conf2_get_strv, char**, (ZSettingsPtr, const char*))                                \
  X(zel_conf2_get_default_strv, char**, (ZSettingsPtr, const char*))                        \
  X(zel_conf2_get_descrition, char*, (ZSettingsPtr, const char*)) /* (sic) */               \
  X(zel_conf2_get_summary, char*, (ZSettingsPtr, const char*))                              \
  X(zel_conf2_get_type, char*, (ZSettingsPtr, const char*))                                 \
  X(zel_conf2_reset, void, (ZSettingsPtr, const char*))                                     \
  X(zel_conf2_is_writable, int, (ZSettingsPtr, const char*))                                \
  X(zel_conf2_has_key, int, (ZSettingsPtr, const char*))                                    \
  X(zel_conf2_connect_signal, unsigned long, (ZSettingsPtr, const char*, ZCallBack, void*)) \
  X(zel_conf2_reload, void, ())                                                             \
  X(zel_conf2_list_schemas, char**, (const char*, const char*))                             \
  X(zel_conf2_save_user_configure, int, (const char*))                                      \
  X(zel_conf2_new_extends_id, ZSettingsPtr, (const char*, const char*, const char*))        \
  X(zel_conf2_is_schema, int, (const char*, const char*))                                   \
  X(zel_conf2_get_schema_summary, char*, (ZSettingsPtr))                                    \
  X(zel_conf2_get_schema_desription, char*, (ZSettingsPtr)) /* (sic) */                     \
  X(zel_conf2_list_applications, char**, ())                                                \
  X(zel_conf2_list_versions, char**, (const char*))

// The open library: one pointer per function, named like its symbol.
struct Library {
#define VELM_OVCONF2_MEMBER(name, result, params) result(*name) params = nullptr;
  VELM_OVCONF2_FUNCTIONS(VELM_OVCONF2_MEMBER)
#undef VELM_OVCONF2_MEMBER
};

// The open library (loading it on first use) and the candidate it was opened from.
const Library& _lib();
const std::string& _lib_path();

// The name or path to hand to the loader: the linker cache's name, else the architecture path,
// else the bare name. Exactly one candidate.
std::string _find_libovconf2();

// Text conversions at the boundary.
std::optional<std::string> _to_c_str(const std::optional<std::string>& s);
std::optional<std::string> _to_py_str(const char* s);
void _free_str(const char* s);
void _free_str_array(char** arr_ptr);
std::optional<std::vector<std::string>> _unwrap_str_array(char** arr_ptr);

// The pointer to hand to the library for an optional converted text.
inline const char* c_ptr(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

namespace detail {

// The choice of _find_libovconf2 from its two inputs: the name the linker cache gave (empty when
// none) and the machine name of uname.
std::string choose_candidate(const std::string& cached_name, const std::string& machine);

// The first libovconf2.so or libovconf2.so.N in a loader cache image (the newer format, or the
// older one with or without the newer after it) whose file suits this processor (per
// `accept`, given the entry's path); empty when none.
std::string cached_name_from(std::string_view cache,
                             const std::function<bool(const std::string& path)>& accept);

// What cached_name_from finds, with the path of the file the cache gives for that name when it
// gives exactly one (empty otherwise).
struct CacheChoice {
  std::string name;
  std::string file;
};
CacheChoice cached_choice_from(std::string_view cache,
                               const std::function<bool(const std::string& path)>& accept);

// True when the ELF file at path has the class and machine of the running program.
bool same_machine_as_self(const std::string& path);

// The four-line text of ImportError.
std::string import_error_text(const std::string& lib_path, const std::string& loader_error);

}  // namespace detail
}  // namespace velm::ovconf
