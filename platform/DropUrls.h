#pragma once

class QUrl;

// Whether a dropped file's address names a file this machine reaches by its
// path, made into that path's address where it is. On Windows a file on
// another machine (file://server/share/a) is reached by its UNC path; elsewhere
// a file on another host is no file here, and its path would read as one of
// this machine's ("//host/a" is "/host/a").
bool reachesFileFromHere(QUrl &url);
