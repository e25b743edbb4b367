// The kit's locks, supplied by the program. They live in their own namespace so that another
// kit's port with the same function names links into the same program.
#pragma once

namespace xfs_port {

using SemHandle = void *;

SemHandle semCreate(const char *name);
void semDelete(SemHandle *sem);
// wait 0 tries; 0 when obtained, -1 when not available.
int semPend(SemHandle sem, int wait);
void semPost(SemHandle sem);

}  // namespace xfs_port
