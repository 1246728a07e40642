#include "sparse_solver/blas_library.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace {

// The loaded object that defines `address`, or null.
const link_map* object_defining(void* address) {
  Dl_info info;
  link_map* object = nullptr;
  if (address == nullptr ||
      dladdr1(address, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0)
    return nullptr;
  return object;
}

// The string table of an object's dynamic section, which its DT_NEEDED and DT_SONAME entries
// point into. The loader turns the table's offset into an address where the dynamic section
// is writable, as on x86-64; elsewhere it is still an offset from the load address.
const char* dynamic_strings(const link_map* object) {
  for (const ElfW(Dyn)* entry = object->l_ld; entry->d_tag != DT_NULL; ++entry)
    if (entry->d_tag == DT_STRTAB) {
      const ElfW(Addr) table = entry->d_un.d_ptr;
      return reinterpret_cast<const char*>(table < object->l_addr ? object->l_addr + table : table);
    }
  return nullptr;
}

// The first name of an object's dynamic section that a `tag` entry gives, or null.
const char* dynamic_name(const link_map* object, ElfW(Sxword) tag, const char* strings) {
  for (const ElfW(Dyn)* entry = object->l_ld; entry->d_tag != DT_NULL; ++entry)
    if (entry->d_tag == tag) return strings + entry->d_un.d_val;
  return nullptr;
}

// The name by which other objects need a library: its DT_SONAME, else its file name.
const char* needed_name(const link_map* library) {
  if (const char* strings = dynamic_strings(library))
    if (const char* soname = dynamic_name(library, DT_SONAME, strings)) return soname;
  const char* slash = std::strrchr(library->l_name, '/');
  return slash != nullptr ? slash + 1 : library->l_name;
}

// Whether `object` names `library` among the libraries it needs.
bool needs(const link_map* object, const link_map* library) {
  const char* strings = dynamic_strings(object);
  if (strings == nullptr) return false;
  const char* name = needed_name(library);
  for (const ElfW(Dyn)* entry = object->l_ld; entry->d_tag != DT_NULL; ++entry)
    if (entry->d_tag == DT_NEEDED && std::strcmp(strings + entry->d_un.d_val, name) == 0)
      return true;
  return false;
}

}  // namespace

void* blas_vendor_function(const char* name) {
  void* function = dlsym(RTLD_DEFAULT, name);
  const link_map* vendor = object_defining(function);
  const link_map* blas = object_defining(dlsym(RTLD_DEFAULT, "dgemm_"));
  if (vendor == nullptr || blas == nullptr) return nullptr;
  return vendor == blas || needs(blas, vendor) ? function : nullptr;
}
