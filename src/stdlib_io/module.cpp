// The stream table's record: streams (type 26, ids 4 to 2^32-1; the
// standard streams 1 to 3 are never tracked) are a resource kind whose
// proxies the collector keeps, released through the table.
#include "module/module.h"
#include "stdlib_io/stream.h"

namespace tavun::stdlib_io {

namespace {
bool is_tracked_stream(Pval v) { return v.payload >= 4 && v.payload <= 0xFFFFFFFFull; }

const module::ResourceKind KINDS[] = {
    {.order = 100,
     .name = "stream",
     .type_code = TAVUN_T_STREAM,
     .names = is_tracked_stream,
     .release = release_proxy_stream,
     .external_bytes = proxy_stream_bytes},
};
}  // namespace
}  // namespace tavun::stdlib_io

// The stdlib_io module's record: the stream built-ins and the path, file and
// directory built-ins, callable by name.
// Each row is PHP's signature of the function (reflection of php-cli): the
// least and most arguments, "type $name" per parameter, the by-reference
// positions.
#include "module/module.h"

namespace tavun::module {

namespace {

constexpr Form V = Form::Values;

// clang-format off
const Builtin BUILTINS[] = {
    {"tmpfile", fn(&tavun_fn_tmpfile), 0, 0, V, "", 0x0},
    {"fclose", fn(&tavun_fn_fclose), 1, 1, V, "mixed $stream", 0x0},
    // The stream built-ins. The handle is read by the entries' own rule
    // (their TypeError names the built-in); fopen takes its filename and
    // mode only; fgetcsv takes the first byte of its CSV characters.
    {"fopen", fn(&tavun_fn_fopen), 2, 2, V, "string $filename, string $mode", 0x0, Result::Value, 0, 0x1},
    {"fread", fn(&tavun_fn_fread), 2, 2, V, "mixed $stream, int $length", 0x0, Result::Value, 0x1},
    {"fgets", fn(&tavun_fn_fgets), 1, 2, V, "mixed $stream, ?int $length = null", 0x0, Result::Value, 0x1},
    {"fgetc", fn(&tavun_fn_fgetc), 1, 1, V, "mixed $stream", 0x0, Result::Value, 0x1},
    {"stream_get_contents", fn(&tavun_fn_stream_get_contents), 1, 3, V,
     "mixed $stream, ?int $length = null, int $offset = -1", 0x0, Result::Value, 0x1},
    {"fwrite", fn(&tavun_fn_fwrite), 2, 3, V, "mixed $stream, string $data, ?int $length = null", 0x0,
     Result::Value, 0x1},
    {"fputs", fn(&tavun_fn_fputs), 2, 3, V, "mixed $stream, string $data, ?int $length = null", 0x0,
     Result::Value, 0x1},
    {"fflush", fn(&tavun_fn_fflush), 1, 1, V, "mixed $stream", 0x0, Result::Value, 0x1},
    {"feof", fn(&tavun_fn_feof), 1, 1, V, "mixed $stream", 0x0, Result::Value, 0x1},
    {"fseek", fn(&tavun_fn_fseek), 2, 3, V, "mixed $stream, int $offset, int $whence = 0", 0x0, Result::Value, 0x1},
    {"ftell", fn(&tavun_fn_ftell), 1, 1, V, "mixed $stream", 0x0, Result::Value, 0x1},
    {"rewind", fn(&tavun_fn_rewind), 1, 1, V, "mixed $stream", 0x0, Result::Value, 0x1},
    {"ftruncate", fn(&tavun_fn_ftruncate), 2, 2, V, "mixed $stream, int $size", 0x0, Result::Value, 0x1},
    {"fsync", fn(&tavun_fn_fsync), 1, 1, V, "mixed $stream", 0x0, Result::Value, 0x1},
    {"fdatasync", fn(&tavun_fn_fdatasync), 1, 1, V, "mixed $stream", 0x0, Result::Value, 0x1},
    {"flock", fn(&tavun_fn_flock), 2, 3, V, "mixed $stream, int $operation, mixed &$would_block = null", 0x4,
     Result::Second, 0x1},
    {"fgetcsv", fn(&tavun_fn_fgetcsv), 1, 5, V,
     "mixed $stream, ?int $length = null, string $separator = \",\", string $enclosure = \"\\\"\", string $escape = \"\\\\\"",
     0x0, Result::Value, 0x1D},
    {"fscanf", fn(&tavun_fn_fscanf), 2, module::UNBOUNDED, Form::List, "mixed $stream, string $format, mixed &...$vars",
     ~0x3u, Result::First, 0x1},
    {"file_get_contents", fn(&tavun_file_get_contents), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"file_put_contents", fn(&tavun_file_put_contents), 2, 3, V, "string $filename, mixed $data, int $flags = 0", 0x0, Result::Value, 0, 0x1},
    // Paths and file information, file and directory changes, listing and
    // glob. Own rules: basename's suffix counts only as a string value,
    // dirname's levels and glob's flags are converted to int, the directory
    // handle is any int-convertible value.
    {"basename", fn(&tavun_basename), 1, 2, V, "string $path, string $suffix = \"\"", 0x0, Result::Value, 0x2},
    {"dirname", fn(&tavun_dirname), 1, 2, V, "string $path, int $levels = 1", 0x0, Result::Value, 0x2},
    {"realpath", fn(&tavun_fn_realpath), 1, 1, V, "string $path", 0x0, Result::Value, 0, 0x1},
    {"readlink", fn(&tavun_fn_readlink), 1, 1, V, "string $path", 0x0, Result::Value, 0, 0x1},
    {"file_exists", fn(&tavun_file_exists), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"is_file", fn(&tavun_is_file), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"is_dir", fn(&tavun_is_dir), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"is_link", fn(&tavun_fn_is_link), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"is_readable", fn(&tavun_fn_is_readable), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"is_writable", fn(&tavun_fn_is_writable), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"is_writeable", fn(&tavun_fn_is_writeable), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"is_executable", fn(&tavun_fn_is_executable), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"stat", fn(&tavun_fn_stat), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"lstat", fn(&tavun_fn_lstat), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"fileatime", fn(&tavun_fn_fileatime), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"filectime", fn(&tavun_fn_filectime), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"filemtime", fn(&tavun_fn_filemtime), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"fileowner", fn(&tavun_fn_fileowner), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"filegroup", fn(&tavun_fn_filegroup), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"fileinode", fn(&tavun_fn_fileinode), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"fileperms", fn(&tavun_fn_fileperms), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"filesize", fn(&tavun_fn_filesize), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"filetype", fn(&tavun_fn_filetype), 1, 1, V, "string $filename", 0x0, Result::Value, 0, 0x1},
    {"getlastmod", fn(&tavun_fn_getlastmod), 0, 0, V, "", 0x0},
    {"disk_free_space", fn(&tavun_fn_disk_free_space), 1, 1, V, "string $directory", 0x0, Result::Value, 0, 0x1},
    {"disk_total_space", fn(&tavun_fn_disk_total_space), 1, 1, V, "string $directory", 0x0, Result::Value, 0, 0x1},
    {"clearstatcache", fn(&tavun_fn_clearstatcache), 0, 2, V, "bool $clear_realpath_cache = false, string $filename = \"\"", 0x0},
    {"getcwd", fn(&tavun_fn_getcwd), 0, 0, V, "", 0x0},
    {"chdir", fn(&tavun_fn_chdir), 1, 1, V, "string $directory", 0x0, Result::Value, 0, 0x1},
    {"mkdir", fn(&tavun_mkdir), 1, 4, V, "string $directory, int $permissions = 0777, bool $recursive = false, mixed $context = null", 0x0, Result::Value, 0, 0x1},
    {"rmdir", fn(&tavun_rmdir), 1, 2, V, "string $directory, mixed $context = null", 0x0, Result::Value, 0, 0x1},
    {"unlink", fn(&tavun_unlink), 1, 2, V, "string $filename, mixed $context = null", 0x0, Result::Value, 0, 0x1},
    {"rename", fn(&tavun_fn_rename), 2, 3, V, "string $from, string $to, mixed $context = null", 0x0, Result::Value, 0, 0x3},
    {"copy", fn(&tavun_fn_copy), 2, 3, V, "string $from, string $to, mixed $context = null", 0x0, Result::Value, 0, 0x3},
    {"link", fn(&tavun_fn_link), 2, 2, V, "string $target, string $link", 0x0, Result::Value, 0, 0x3},
    {"symlink", fn(&tavun_fn_symlink), 2, 2, V, "string $target, string $link", 0x0, Result::Value, 0, 0x3},
    {"touch", fn(&tavun_fn_touch), 1, 3, V, "string $filename, ?int $mtime = null, ?int $atime = null", 0x0, Result::Value, 0, 0x1},
    {"chmod", fn(&tavun_fn_chmod), 2, 2, V, "string $filename, int $permissions", 0x0, Result::Value, 0, 0x1},
    {"umask", fn(&tavun_fn_umask), 0, 1, V, "?int $mask = null", 0x0},
    {"tempnam", fn(&tavun_fn_tempnam), 2, 2, V, "string $directory, string $prefix", 0x0, Result::Value, 0, 0x1},
    {"sys_get_temp_dir", fn(&tavun_fn_sys_get_temp_dir), 0, 0, V, "", 0x0},
    {"opendir", fn(&tavun_fn_opendir), 1, 2, V, "string $directory, mixed $context = null", 0x0, Result::Value, 0, 0x1},
    {"readdir", fn(&tavun_fn_readdir), 0, 1, V, "mixed $dir_handle = null", 0x0, Result::Value, 0x1},
    {"rewinddir", fn(&tavun_fn_rewinddir), 0, 1, V, "mixed $dir_handle = null", 0x0, Result::Value, 0x1},
    {"closedir", fn(&tavun_fn_closedir), 0, 1, V, "mixed $dir_handle = null", 0x0, Result::Value, 0x1},
    {"glob", fn(&tavun_fn_glob), 1, 2, V, "string $pattern, int $flags = 0", 0x0, Result::Value, 0x2, 0x1},
};
// clang-format on

}  // namespace

extern const Module STDLIB_IO_MODULE;
const Module STDLIB_IO_MODULE{
    .name = "stdlib_io",
    .builtins = BUILTINS,
    .resource_kinds = tavun::stdlib_io::KINDS,
};

}  // namespace tavun::module
