#pragma once
// Local backups of the database and media, the verified external copy, and
// restore with rollback.
//
// Every file these functions write is owner-only (0600) and every folder they
// create for a backup is owner-only (0700), whatever the umask: backups hold
// sessions and personal data. Files appear under their final names only by a
// rename after they were written and flushed to disk, so a final name never
// shows a half-written backup.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "db/db.h"
#include "filelock/filelock.h"
#include "medialock/medialock.h"

namespace corvanel::config {
struct Config;
}

namespace corvanel::backup {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The caller's bounds on a long run (a stop request, a deadline): asked
// before each copied file, each archive entry and each read of a copy.
using Context = medialock::Context;

// The context ended while work was under way. The text is "context
// canceled" or "context deadline exceeded"; code() is
// std::errc::operation_canceled or std::errc::timed_out.
class ContextEnded : public std::runtime_error {
 public:
  ContextEnded(const std::string& text, std::error_code code) : std::runtime_error(text), code_(code) {}
  std::error_code code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// The backup or copy was written, but retention failed afterwards. The new
// file stays in place; Path() names it and what() is retention's error.
class RetentionError : public std::runtime_error {
 public:
  RetentionError(std::string path, const std::string& cause) : std::runtime_error(cause), path_(std::move(path)) {}
  const std::string& Path() const noexcept { return path_; }

 private:
  std::string path_;
};

// Writes a consistent, integrity-checked copy of the database into `destDir`
// (created when missing): a ZIP "corvanel-backup-<stamp>.zip" holding the
// database and the uploads, or a database file "corvanel-<stamp>.db" (with an
// uploads folder beside it when `uploadsDir` is given). Keeps the newest
// `keep` backups (0 keeps all). Returns the absolute path of the new backup.
// Holds the media lock of `uploadsDir` (none when empty) for the whole run,
// and first sweeps what earlier runs that died left in `destDir`. Throws
// std::runtime_error with the messages "retenção inválida", "o destino do
// backup deve ficar fora do diretório de uploads", "backup do banco: …",
// "destino já existe: …", the integrity check's and the copies' errors,
// medialock::Error, ContextEnded, std::system_error for file errors, and
// RetentionError when only the pruning failed.
std::string BackupTo(const Context& ctx, db::Writer& writer, const std::string& uploadsDir, const std::string& destDir,
                     bool zip, int keep, Clock now);
std::string BackupTo(db::Writer& writer, const std::string& uploadsDir, const std::string& destDir, bool zip, int keep,
                     Clock now);

// `base` + `ext` in `dir` when no file has that name, else the first free of
// `base`-2, `base`-3, … + `ext`. Names are looked up without following links;
// a lookup error other than "does not exist" is thrown (std::system_error).
std::string UniquePath(const std::string& dir, const std::string& base, const std::string& ext);

// Copies a local backup ZIP into `externalDir` (created 0700 when missing),
// verifies the copy by SHA-256 and keeps the newest `keep` backups there (0
// keeps all). Returns the copy's absolute path. The local backup is never
// changed. Holds the lock of `externalDir` + ".external" while it writes.
// Throws std::runtime_error with the messages "retenção externa inválida",
// "cópia externa exige um ZIP de backup Corvanel", "destino externo deve ser
// diferente do backup local", "backup de origem não regular", "ZIP inválido:
// …", "ZIP sem banco Corvanel", "SHA-256 divergente na cópia externa",
// "backup externo já existe: <name>"; medialock::Error, ContextEnded,
// std::system_error, and RetentionError when only the pruning failed.
std::string PublishExternal(const Context& ctx, const std::string& localBackup, const std::string& externalDir,
                            int keep);
std::string PublishExternal(const std::string& localBackup, const std::string& externalDir, int keep);

// Passes when the SQLite file at `path`, opened read-only, answers
// PRAGMA integrity_check with exactly one "ok" row. Throws
// std::runtime_error: "verificar integridade: …" when the check cannot run,
// "integridade inválida: <first problem>", or "integridade inválida:
// resultado inesperado".
void IntegrityCheck(const std::string& path);

// Copies the file `src` into a new file `dst` (0600; it must not exist),
// creating missing parent folders (0700), and flushes it to disk. Throws
// std::system_error.
void CopyFile(const std::string& src, const std::string& dst);

// Copies the folder tree `src` to `dst`: folders made with `dirMode`, files
// with CopyFile, in name order. Throws "o destino da cópia deve ficar fora da
// origem" when `dst` is `src` or lies inside it, "arquivo não regular: <path>"
// for a link or special file below `src`, ContextEnded, std::system_error.
void CopyTree(const Context& ctx, const std::string& src, const std::string& dst, mode_t dirMode = 0700);

// Removes what backups, restores and copies that died half-way left in `dir`:
// staging folders ".backup-*" and ".restore-*", temporary copies
// ".external-*.tmp", and encrypted upload copies "<backup>.zip.enc" whose ZIP
// is still beside them. An entry that a running process holds (an exclusive
// flock on it) is left alone. Failures are logged, never thrown.
void SweepLeftovers(const std::string& dir);

// Takes the database ownership lock for `dbPath` (the command runner's).
using OwnDatabaseFunc = std::function<filelock::Release(const std::string& dbPath)>;

// The restore command: options of the configuration, then the backup file and
// an optional uploads folder. Takes the database ownership lock itself.
// Throws config::FlagError for an unknown option and "uso: corvanel restore
// <backup.db|backup.zip> [uploads-dir]" for a wrong argument count, else
// what RestoreBackup throws.
void RestoreCommand(const std::vector<std::string>& args, std::chrono::system_clock::time_point start,
                    const OwnDatabaseFunc& ownDatabase);

// Test points of RestoreBackup: `fault`, when set, is called with the name of
// the step about to run ("move database", "copy database", "move uploads",
// "copy uploads"), inside that step's failure handling; throwing from it
// fails the step.
struct RestoreHooks {
  std::function<void(std::string_view step)> fault;
};

// Replaces the configured database (cfg.DB) and, when the backup carries
// them, the uploads folder (cfg.UploadsPath()) by the content of `source`: a
// ZIP backup, or a bare database file with `uploadsArg` as its optional
// uploads folder. Everything is prepared and verified in a staging folder
// first; the previous database files go to a rollback folder
// "restore-prev-<stamp of start>" beside the database and the previous
// uploads folder to "<uploads>.restore-prev-<stamp>", and both are put back
// when a later step fails. Appends one line to "restore.log" beside the
// database (a failure to write it is logged as a warning; the restore stands)
// and prints "Backup restaurado. Banco anterior: <folder>" to `out`; where no
// database existed, nothing is set aside and the empty rollback folder is
// removed: the line says anterior="" and the message "Backup restaurado. Não
// havia banco anterior.".
// Takes `ownDatabase` and the media lock of the uploads folder for the whole
// run. Throws, leaving the live files as they were: "o diretório de uploads
// não pode conter o banco", "o ZIP já contém os uploads; não informe
// uploads-dir", "entrada ZIP inválida: …", "entrada ZIP duplicada: …",
// "entrada ZIP não regular: …", "ZIP sem corvanel.db", the integrity check's
// messages, "o servidor Corvanel está em execução; pare o serviço antes de
// restaurar (corvanel service stop): …", the locks' and file errors. When a
// rollback cannot put everything back the text adds "; restauração não
// desfeita por completo, arquivos anteriores em <folder>: <failures>".
void RestoreBackup(const std::string& source, const std::string& uploadsArg,
                   std::chrono::system_clock::time_point start, const config::Config& cfg,
                   const OwnDatabaseFunc& ownDatabase, std::ostream& out, const RestoreHooks& hooks = {});

}  // namespace corvanel::backup
