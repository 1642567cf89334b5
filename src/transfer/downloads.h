#pragma once

#include <utility>

#include <QString>

// Where a received file goes from the received folder: into a folder (the user's Downloads)
// under its own name, or under the first free numbered one when the name is taken there.
// Nothing there is ever replaced, not even by a file that appears while the move runs.
namespace tandrel {

// "{base}" and "{ext}" of a name: the extension runs from the last dot, unless every dot
// before it stands at the start ("archive.tar.gz" -> ".gz", ".bashrc" and "..x" -> none).
std::pair<QString, QString> split_name(const QString& name);

// The i-th name tried for `name`: the name itself for 0, else "{base} ({i}){ext}".
QString numbered_name(const QString& name, int i);

// Moves the file at `path` into `folder` (which exists) under the first free name of
// numbered_name(its name, 0, 1, 2 ...): a rename where possible, else a copy that claims the
// name and then the removal of the source. Returns the new path; throws TransferError
// ("Could not move {path} to {dest}: {reason}") when it cannot, leaving the file where it was.
QString move_into_folder(const QString& path, const QString& folder);

} // namespace tandrel
