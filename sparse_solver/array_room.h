#pragma once

// Room for the sparse solver's large arrays to grow in place.
//
// UMFPACK allocates the working array of a block's factorization, a few hundred megabytes for
// a large block, at 0.7 times its estimate of the array's peak and grows it with realloc when
// the factors need more. A BLAS that allocates inside its calls (ATLAS; BLIS's OpenMP build,
// through the OpenMP runtime's team of every call) takes its small blocks from the free space
// right after the array when no other space is free; the array then cannot grow in place,
// realloc copies it, and the process touches both copies, about 0.8 GiB per worker instead of
// half a GiB. So each array of UMFPACK's from 16 MiB on is allocated with three quarters more
// room, which covers its estimate, and grows within it. The room is address space only: UMFPACK
// touches no more of an array than it asked for. Where the heap has no room for it, as under an
// address-space limit, the array gets what was asked for.

// Has UMFPACK allocate its arrays so; called before each factorization.
void give_solver_arrays_room();
