/* libovconf2 stand-in: the layered settings library's C interface. */
#ifndef OVCONF2_H
#define OVCONF2_H

#ifdef __cplusplus
extern "C" {
#endif

#define OVCONF2_EXPORT __attribute__((visibility("default")))

/* Opaque handle: callers hold pointers only, so the library can change the layout behind it
   without breaking programs already built. */
typedef struct ZSettings ZSettings;
/* Generic function type taken by zel_conf2_connect_signal. A handler written as ZChangedCallBack
   has to be cast to this type to register it; since it is called with three arguments, a handler
   that really takes none would be called through the wrong type. */
typedef void (*ZCallBack)(void);
/* Change callbacks are registered as ZCallBack and called in this form. */
typedef void (*ZChangedCallBack)(ZSettings* settings, const char* key, void* user_data);

/* Strings and arrays returned stay the library's: valid until 64 further results on the same
 * thread, never to be freed by the caller. */
OVCONF2_EXPORT ZSettings* zel_conf2_new(const char* id, const char* version);
OVCONF2_EXPORT void zel_conf2_zsettings_destroy(ZSettings* settings);
OVCONF2_EXPORT char* zel_conf2_get_id(ZSettings* settings);
OVCONF2_EXPORT char* zel_conf2_get_version(ZSettings* settings);
/* The result is another ZSettings, so the functions below that take a handle can be used on a
   child as well as on its parent. */
OVCONF2_EXPORT ZSettings* zel_conf2_get_child(ZSettings* settings, const char* name);
OVCONF2_EXPORT char** zel_conf2_list_children(ZSettings* settings);
/* The array itself is subject to the 64-result limit. With 100 keys and one zel_conf2_get_value
   per key, the array is no longer guaranteed after the 64th fetch, so copy the keys before a long
   loop. No count is returned; the end has to be found in the array. */
OVCONF2_EXPORT char** zel_conf2_list_keys(ZSettings* settings);
OVCONF2_EXPORT char* zel_conf2_get_range(ZSettings* settings, const char* key);
OVCONF2_EXPORT int zel_conf2_range_check(ZSettings* settings, const char* key, const char* value);
OVCONF2_EXPORT int zel_conf2_set_value(ZSettings* settings, const char* key, const char* value);
OVCONF2_EXPORT char* zel_conf2_get_value(ZSettings* settings, const char* key);
OVCONF2_EXPORT char* zel_conf2_get_default_value(ZSettings* settings, const char* key);
OVCONF2_EXPORT int zel_conf2_set_boolean(ZSettings* settings, const char* key, int value);
/* An int stands in for a truth value because the interface is plain C. The getter has no separate
   error result, so the return type alone can't tell a failed read from a stored value. */
OVCONF2_EXPORT int zel_conf2_get_boolean(ZSettings* settings, const char* key);
OVCONF2_EXPORT int zel_conf2_get_default_boolean(ZSettings* settings, const char* key);
OVCONF2_EXPORT int zel_conf2_set_double(ZSettings* settings, const char* key, double value);
OVCONF2_EXPORT double zel_conf2_get_double(ZSettings* settings, const char* key);
OVCONF2_EXPORT double zel_conf2_get_default_double(ZSettings* settings, const char* key);
OVCONF2_EXPORT int zel_conf2_set_enum(ZSettings* settings, const char* key, int value);
OVCONF2_EXPORT int zel_conf2_get_enum(ZSettings* settings, const char* key);
OVCONF2_EXPORT int zel_conf2_get_default_enum(ZSettings* settings, const char* key);
OVCONF2_EXPORT int zel_conf2_set_int(ZSettings* settings, const char* key, int value);
OVCONF2_EXPORT int zel_conf2_get_int(ZSettings* settings, const char* key);
OVCONF2_EXPORT int zel_conf2_get_default_int(ZSettings* settings, const char* key);
/* The value travels as long, which is 64 bits wide on 64-bit Linux but only 32 on 32-bit targets.
   There, larger numbers are cut down before the library sees them. */
OVCONF2_EXPORT int zel_conf2_set_int64(ZSettings* settings, const char* key, long value);
OVCONF2_EXPORT long zel_conf2_get_int64(ZSettings* settings, const char* key);
OVCONF2_EXPORT long zel_conf2_get_default_int64(ZSettings* settings, const char* key);
OVCONF2_EXPORT int zel_conf2_set_uint(ZSettings* settings, const char* key, unsigned int value);
OVCONF2_EXPORT unsigned int zel_conf2_get_uint(ZSettings* settings, const char* key);
OVCONF2_EXPORT unsigned int zel_conf2_get_default_uint(ZSettings* settings, const char* key);
OVCONF2_EXPORT int zel_conf2_set_uint64(ZSettings* settings, const char* key, unsigned long value);
OVCONF2_EXPORT unsigned long zel_conf2_get_uint64(ZSettings* settings, const char* key);
OVCONF2_EXPORT unsigned long zel_conf2_get_default_uint64(ZSettings* settings, const char* key);
OVCONF2_EXPORT int zel_conf2_set_string(ZSettings* settings, const char* key, const char* value);
OVCONF2_EXPORT char* zel_conf2_get_string(ZSettings* settings, const char* key);
OVCONF2_EXPORT char* zel_conf2_get_default_string(ZSettings* settings, const char* key);
/* No length is passed, so the array has to mark its own end. */
OVCONF2_EXPORT int zel_conf2_set_strv(ZSettings* settings, const char* key, char** values);
OVCONF2_EXPORT char** zel_conf2_get_strv(ZSettings* settings, const char* key);
OVCONF2_EXPORT char** zel_conf2_get_default_strv(ZSettings* settings, const char* key);
/* The spelling is part of the exported symbol name. Correcting it here would break callers that
   link to it or look it up by name; the same holds for zel_conf2_get_schema_desription. */
OVCONF2_EXPORT char* zel_conf2_get_descrition(ZSettings* settings, const char* key); /* (sic) */
OVCONF2_EXPORT char* zel_conf2_get_summary(ZSettings* settings, const char* key);
OVCONF2_EXPORT char* zel_conf2_get_type(ZSettings* settings, const char* key);
OVCONF2_EXPORT void zel_conf2_reset(ZSettings* settings, const char* key);
OVCONF2_EXPORT int zel_conf2_is_writable(ZSettings* settings, const char* key);
OVCONF2_EXPORT int zel_conf2_has_key(ZSettings* settings, const char* key);
/* user_data comes back as the last argument of ZChangedCallBack, so what it points to must stay
   alive for as long as the callback can run. */
OVCONF2_EXPORT unsigned long zel_conf2_connect_signal(ZSettings* settings, const char* signal,
                                                      ZCallBack callback, void* user_data);
/* Takes no handle, so it is not tied to a single ZSettings that the caller holds. */
OVCONF2_EXPORT void zel_conf2_reload(void);
OVCONF2_EXPORT char** zel_conf2_list_schemas(const char* app, const char* version);
OVCONF2_EXPORT int zel_conf2_save_user_configure(const char* path);
OVCONF2_EXPORT ZSettings* zel_conf2_new_extends_id(const char* old_id, const char* new_id,
                                                   const char* version);
OVCONF2_EXPORT int zel_conf2_is_schema(const char* id, const char* version);
OVCONF2_EXPORT char* zel_conf2_get_schema_summary(ZSettings* settings);
OVCONF2_EXPORT char* zel_conf2_get_schema_desription(ZSettings* settings); /* (sic) */
OVCONF2_EXPORT char** zel_conf2_list_applications(void);
OVCONF2_EXPORT char** zel_conf2_list_versions(const char* app);

#ifdef __cplusplus
}
#endif

#endif
