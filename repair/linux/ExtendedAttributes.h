#pragma once

// Gives `to` exactly the extended attributes of `from`, POSIX ACLs included
// (they are stored as the attributes "system.posix_acl_*"), and removes any
// it has that `from` has not, such as an ACL inherited from its folder.
// False where one of them cannot be read or given.
bool copyExtendedAttributes(int from, int to);

// Whether the file's extended attributes can be listed: true where it has
// none to list because the file system keeps none.
bool extendedAttributesReadable(int fd);
