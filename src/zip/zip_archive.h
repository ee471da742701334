// zip ZipArchive: the runtime's built-in class for ZIP archives, with the
// method names and result conventions of PHP's class of that name.
//
// An instance is an object block (class id 0, no declared slots) whose
// value carries the "ZP" marker (TAVUN_AUX_ZIP_ARCHIVE). It holds no archive
// data: its hidden first slot holds a number unique in the process, and the
// state of the archive (its entries, path, dirty flag and last failure) sits
// in one process-wide table under that number, behind one lock. The
// properties status, statusSys, numFiles, filename and comment are written
// after every method call but a failed `open` (it answers its code) and a
// failed `extractTo`, which leave the object as it was; an `addFile` whose
// file cannot be read leaves the status as it was. lastId is php-cli's: -1
// for a new instance, then the index of the entry the last add made or
// replaced (open and close leave it). The path is resolved against the working
// directory at `open`, so a later chdir does not move where `close` writes.
//
// `open` keeps a regular archive file open and reads only its central
// directory (zip.h's lenient reader through a file source, every member
// left compressed in the file, read, inflated and checked when a method
// asks for its content, so a corrupt member fails only its own reads; a member
// with a wrong CRC-32 reads as it is found, and an encrypted one opens but
// fails its own reads, with status 26), so a file of any size the format
// can describe opens; a pipe or a device is read whole. A file that shrank
// or was rewritten in place since `open` fails the reads that need it with
// status 5. `close` streams the new archive to a temporary file beside the
// archive, copying unchanged members' compressed bytes from the old file
// in bounded pieces, syncs it and renames it over the archive
// (storage::replace_file_with; through a link at the path, over the file
// the link names, made when the link dangles, and the link stays; links
// that never end open nothing and fail a close), so a failed write leaves the old archive
// untouched; the object's state is forgotten all the same (its changes are
// lost), `close` returns false and status names the failure. `status` and
// `getStatusString` report the last failure (libzip's codes and texts).
//
// Every path goes through the sandbox: open (read, and write when the
// flags may create), addFile (read), close (write), extractTo (write, per
// file). extractTo skips a name with a ".." component or an absolute one,
// refuses one holding a NUL, and writes every other one as it is, through
// links already in the destination as php-cli does; the sandbox judges each
// file where it lands, its links followed, just before it is made.
//
// An instance collected while its archive holds unsaved changes has its
// archive written as close() would write it, once the collector has run;
// a write that fails is reported as a warning ("Cannot destroy the zip
// context: ...").
//
// No lock is held while script code runs: arguments are converted first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gc/finalize.h"
#include "tavun.h"

namespace tavun::zip {

// `new ZipArchive`.
Pval construct(const Pval* args, uint32_t count);
// A ZipArchive as unserialize makes it: every method but open and
// getStatusString throws ValueError "Invalid or uninitialized Zip object"
// until an open succeeds, as php-cli's unserialized instance does.
Pval unserialized();
// True for a ZipArchive instance.
bool is_zip(Pval v);
// A method of an instance; Error "Call to undefined method
// ZipArchive::{name}()" for any other name. May raise errors::Raise.
Pval call_method(Pval object, const char* name, size_t len, const Pval* args, uint32_t count);

// The collector's side (the resource kind's table operations): the block
// address of a collected instance, and the native bytes held for it.
void release_collected(uint64_t block, const std::shared_ptr<gc::finalize::Queue>& queue);
uint64_t held_bytes(uint64_t block);

// libzip's text of a status code ("No error", "Not a zip archive").
std::string status_text(int status, int sys);

// The number of archive states in the table (tests).
size_t live_states();

}  // namespace tavun::zip
