#pragma once

// Qt's file dialog reads its state (folder history, last folder, view mode)
// from Qt's own settings and writes it back each time it closes. Nothing is
// remembered between runs of this program, so where those settings are files
// they are pointed at a path under which no file can exist: reads find
// nothing and writes fail quietly, leaving the user's configuration folder
// untouched. On Windows they live in the registry, which a path cannot
// redirect.
void keepQtSettingsOffDisk();
