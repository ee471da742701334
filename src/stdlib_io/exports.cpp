// The exported entry points of the stream table.
#include <algorithm>

#include "errors/errors.h"
#include "value/convert.h"
#include "stdlib_io/files.h"
#include "stdlib_io/stream.h"
#include "value/pval.h"

using namespace tavun;

extern "C" {

TAVUN_API Pval tavun_stdio_stream(Pval index) {
    int64_t i = type_code(index) == TAVUN_T_ABSENT ? 0 : value::to_int(index);
    return stdlib_io::stream_handle(static_cast<uint64_t>(std::clamp<int64_t>(i, 0, 2)) + 1);
}

TAVUN_API Pval tavun_fn_tmpfile(void) { return stdlib_io::tmpfile(); }

TAVUN_API Pval tavun_fn_fclose(Pval stream) {
    return errors::boundary([&] { return value::boolean(stdlib_io::fclose(stream)); });
}

TAVUN_API Pval tavun_fn_fopen(Pval filename, Pval mode) {
    return errors::boundary([&] { return stdlib_io::fn_fopen(filename, mode); });
}

TAVUN_API Pval tavun_fn_fread(Pval stream, Pval length) {
    return errors::boundary([&] { return stdlib_io::fn_fread(stream, length); });
}

TAVUN_API Pval tavun_fn_fgets(Pval stream, Pval length) {
    return errors::boundary([&] { return stdlib_io::fn_fgets(stream, length); });
}

TAVUN_API Pval tavun_fn_fgetc(Pval stream) {
    return errors::boundary([&] { return stdlib_io::fn_fgetc(stream); });
}

TAVUN_API Pval tavun_fn_stream_get_contents(Pval stream, Pval length, Pval offset) {
    return errors::boundary([&] { return stdlib_io::fn_stream_get_contents(stream, length, offset); });
}

TAVUN_API Pval tavun_fn_fwrite(Pval stream, Pval data, Pval length) {
    return errors::boundary([&] { return stdlib_io::fn_fwrite(stream, data, length); });
}

TAVUN_API Pval tavun_fn_fputs(Pval stream, Pval data, Pval length) {
    return errors::boundary([&] { return stdlib_io::fn_fwrite(stream, data, length); });
}

TAVUN_API Pval tavun_fn_fflush(Pval stream) {
    return errors::boundary([&] { return stdlib_io::fn_fflush(stream); });
}

TAVUN_API Pval tavun_fn_feof(Pval stream) {
    return errors::boundary([&] { return stdlib_io::fn_feof(stream); });
}

TAVUN_API Pval tavun_fn_fseek(Pval stream, Pval offset, Pval whence) {
    return errors::boundary([&] { return stdlib_io::fn_fseek(stream, offset, whence); });
}

TAVUN_API Pval tavun_fn_ftell(Pval stream) {
    return errors::boundary([&] { return stdlib_io::fn_ftell(stream); });
}

TAVUN_API Pval tavun_fn_rewind(Pval stream) {
    return errors::boundary([&] { return stdlib_io::fn_rewind(stream); });
}

TAVUN_API Pval tavun_fn_ftruncate(Pval stream, Pval size) {
    return errors::boundary([&] { return stdlib_io::fn_ftruncate(stream, size); });
}

TAVUN_API Pval tavun_fn_fsync(Pval stream) {
    return errors::boundary([&] { return value::boolean(stdlib_io::sync_stream(stream)); });
}

TAVUN_API Pval tavun_fn_fdatasync(Pval stream) {
    return errors::boundary([&] { return value::boolean(stdlib_io::sync_stream(stream)); });
}

TAVUN_API Pval tavun_fn_flock(Pval stream, Pval operation, Pval /*would_block*/) {
    return errors::boundary([&] { return stdlib_io::fn_flock(stream, operation); });
}

TAVUN_API Pval tavun_fn_fgetcsv(Pval stream, Pval length, Pval separator, Pval enclosure, Pval escape) {
    return errors::boundary([&] { return stdlib_io::fn_fgetcsv(stream, length, separator, enclosure, escape); });
}

TAVUN_API Pval tavun_fn_fscanf(const Pval* args, uint32_t count) {
    return errors::boundary([&] { return stdlib_io::fn_fscanf(args, count); });
}

TAVUN_API Pval tavun_file_get_contents(Pval path) {
    return errors::boundary([&] { return stdlib_io::file_get_contents(path); });
}

TAVUN_API Pval tavun_file_put_contents(Pval path, Pval data, Pval flags) {
    return errors::boundary([&] { return stdlib_io::file_put_contents(path, data, flags); });
}

TAVUN_API Pval tavun_last_http_headers(void) {
    return errors::boundary([&] { return stdlib_io::last_http_headers(); });
}

TAVUN_API Pval tavun_http_headers_after(Pval path, Pval current) {
    return errors::boundary([&] { return stdlib_io::http_headers_after(path, current); });
}


// Path, file and directory built-ins (stdlib_io/files.h).

TAVUN_API Pval tavun_basename(Pval path, Pval suffix) {
    return errors::boundary([&] { return stdlib_io::fn_basename(path, suffix); });
}

TAVUN_API Pval tavun_dirname(Pval path, Pval levels) {
    return errors::boundary([&] { return stdlib_io::fn_dirname(path, levels); });
}

TAVUN_API Pval tavun_fn_realpath(Pval path) {
    return errors::boundary([&] { return stdlib_io::fn_realpath(path); });
}

TAVUN_API Pval tavun_fn_readlink(Pval path) {
    return errors::boundary([&] { return stdlib_io::fn_readlink(path); });
}

TAVUN_API Pval tavun_file_exists(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_file_exists(filename); });
}

TAVUN_API Pval tavun_is_file(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_is_file(filename); });
}

TAVUN_API Pval tavun_is_dir(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_is_dir(filename); });
}

TAVUN_API Pval tavun_fn_is_link(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_is_link(filename); });
}

TAVUN_API Pval tavun_fn_is_readable(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_is_readable(filename); });
}

TAVUN_API Pval tavun_fn_is_writable(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_is_writable(filename); });
}

TAVUN_API Pval tavun_fn_is_writeable(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_is_writable(filename); });
}

TAVUN_API Pval tavun_fn_is_executable(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_is_executable(filename); });
}

TAVUN_API Pval tavun_fn_stat(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_stat(filename, true); });
}

TAVUN_API Pval tavun_fn_lstat(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_stat(filename, false); });
}

TAVUN_API Pval tavun_fn_fileatime(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_filetime(filename, 'a'); });
}

TAVUN_API Pval tavun_fn_filectime(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_filetime(filename, 'c'); });
}

TAVUN_API Pval tavun_fn_filemtime(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_filetime(filename, 'm'); });
}

TAVUN_API Pval tavun_fn_fileowner(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_fileattr(filename, 'u'); });
}

TAVUN_API Pval tavun_fn_filegroup(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_fileattr(filename, 'g'); });
}

TAVUN_API Pval tavun_fn_fileinode(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_fileattr(filename, 'i'); });
}

TAVUN_API Pval tavun_fn_fileperms(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_fileattr(filename, 'p'); });
}

TAVUN_API Pval tavun_fn_filesize(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_filesize(filename); });
}

TAVUN_API Pval tavun_fn_filetype(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_filetype(filename); });
}

TAVUN_API Pval tavun_fn_getlastmod(void) {
    return errors::boundary([&] { return stdlib_io::fn_getlastmod(); });
}

TAVUN_API Pval tavun_fn_disk_free_space(Pval directory) {
    return errors::boundary([&] { return stdlib_io::fn_disk_space(directory, false); });
}

TAVUN_API Pval tavun_fn_disk_total_space(Pval directory) {
    return errors::boundary([&] { return stdlib_io::fn_disk_space(directory, true); });
}

TAVUN_API Pval tavun_fn_clearstatcache(Pval clear_realpath_cache, Pval filename) {
    return errors::boundary([&] { return ((void)clear_realpath_cache, (void)filename, value::null()); });
}

TAVUN_API Pval tavun_fn_getcwd(void) {
    return errors::boundary([&] { return stdlib_io::fn_getcwd(); });
}

TAVUN_API Pval tavun_fn_chdir(Pval directory) {
    return errors::boundary([&] { return stdlib_io::fn_chdir(directory); });
}

TAVUN_API Pval tavun_mkdir(Pval directory, Pval permissions, Pval recursive) {
    return errors::boundary([&] { return stdlib_io::fn_mkdir(directory, permissions, recursive); });
}

TAVUN_API Pval tavun_rmdir(Pval directory) {
    return errors::boundary([&] { return stdlib_io::fn_rmdir(directory); });
}

TAVUN_API Pval tavun_unlink(Pval filename) {
    return errors::boundary([&] { return stdlib_io::fn_unlink(filename); });
}

TAVUN_API Pval tavun_fn_rename(Pval from, Pval to) {
    return errors::boundary([&] { return stdlib_io::fn_rename(from, to); });
}

TAVUN_API Pval tavun_fn_copy(Pval from, Pval to) {
    return errors::boundary([&] { return stdlib_io::fn_copy(from, to); });
}

TAVUN_API Pval tavun_fn_link(Pval target, Pval link) {
    return errors::boundary([&] { return stdlib_io::fn_link(target, link, false); });
}

TAVUN_API Pval tavun_fn_symlink(Pval target, Pval link) {
    return errors::boundary([&] { return stdlib_io::fn_link(target, link, true); });
}

TAVUN_API Pval tavun_fn_touch(Pval filename, Pval mtime, Pval atime) {
    return errors::boundary([&] { return stdlib_io::fn_touch(filename, mtime, atime); });
}

TAVUN_API Pval tavun_fn_chmod(Pval filename, Pval permissions) {
    return errors::boundary([&] { return stdlib_io::fn_chmod(filename, permissions); });
}

TAVUN_API Pval tavun_fn_umask(Pval mask) {
    return errors::boundary([&] { return stdlib_io::fn_umask(mask); });
}

TAVUN_API Pval tavun_fn_tempnam(Pval directory, Pval prefix) {
    return errors::boundary([&] { return stdlib_io::fn_tempnam(directory, prefix); });
}

TAVUN_API Pval tavun_fn_sys_get_temp_dir(void) {
    return errors::boundary([&] { return stdlib_io::fn_sys_get_temp_dir(); });
}

TAVUN_API Pval tavun_fn_opendir(Pval directory) {
    return errors::boundary([&] { return stdlib_io::fn_opendir(directory); });
}

TAVUN_API Pval tavun_fn_readdir(Pval dir_handle) {
    return errors::boundary([&] { return stdlib_io::fn_readdir(dir_handle); });
}

TAVUN_API Pval tavun_fn_rewinddir(Pval dir_handle) {
    return errors::boundary([&] { return stdlib_io::fn_rewinddir(dir_handle); });
}

TAVUN_API Pval tavun_fn_closedir(Pval dir_handle) {
    return errors::boundary([&] { return stdlib_io::fn_closedir(dir_handle); });
}

TAVUN_API Pval tavun_fn_glob(Pval pattern, Pval flags) {
    return errors::boundary([&] { return stdlib_io::fn_glob(pattern, flags); });
}

}  // extern "C"
