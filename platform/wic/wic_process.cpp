// Process-level entries of the imaging component: initialisation, class
// creation, the test seam for the factory, the metadata resolver and
// property values.
#include <mutex>

#include "platform/wic/wic.h"
#include "platform/wic/wic_component.h"

namespace wic {

namespace {

// One mutex guards both slots below. As local statics, all three are built on first use, even when
// that comes from another file's static set-up.
std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

TFactoryCreator& FactoryCreatorSlot() {
  static TFactoryCreator creator;
  return creator;
}

TMetadataResolver& ResolverSlot() {
  static TMetadataResolver resolver;
  return resolver;
}

// Counted per thread, so one thread's calls do not affect another's.
thread_local int32_t gOleDepth = 0;

}  // namespace

// The thread's first call gives S_OK, nested ones S_FALSE. Both raise the depth, so each needs its
// own OleUninitialize.
HRESULT OleInitialize(void*) { return gOleDepth++ == 0 ? S_OK : S_FALSE; }

void OleUninitialize() {
  if (gOleDepth > 0) --gOleDepth;
}

void SetImagingFactoryCreator(TFactoryCreator Creator) {
  std::lock_guard<std::mutex> lock(Lock());
  FactoryCreatorSlot() = std::move(Creator);
}

// Only the factory's own interface is served; asking for IID_IUnknown gives E_NOINTERFACE.
HRESULT CoCreateInstance(REFCLSID Clsid, IUnknown*, uint32_t, REFIID Iid, void** Object) {
  if (Object == nullptr) return E_POINTER;
  *Object = nullptr;
  if (Clsid != CLSID_WICImagingFactory) return REGDB_E_CLASSNOTREG;
  if (Iid != IID_IWICImagingFactory) return E_NOINTERFACE;
  TFactoryCreator creator;
  {
    std::lock_guard<std::mutex> lock(Lock());
    // Copied under the lock and called after it is released, so a creator may itself call
    // SetImagingFactoryCreator without a deadlock.
    creator = FactoryCreatorSlot();
  }
  if (creator) return creator(reinterpret_cast<IWICImagingFactory**>(Object));
  return Guarded([Object]() -> HRESULT {
    *Object = CreateImagingFactoryObject();
    return S_OK;
  });
}

void SetMetadataResolver(TMetadataResolver Resolver) {
  std::lock_guard<std::mutex> lock(Lock());
  ResolverSlot() = std::move(Resolver);
}

TMetadataResolver MetadataResolver() {
  std::lock_guard<std::mutex> lock(Lock());
  return ResolverSlot();
}

void PropVariantClear(PROPVARIANT& Value) { Value = PROPVARIANT(); }

HRESULT InitPropVariantFromPropVariantVectorElem(const PROPVARIANT& Vector, uint32_t Index, PROPVARIANT& Element) {
  // Cleared first, so a refused call leaves Element empty rather than with its old value.
  PropVariantClear(Element);
  if ((Vector.vt & VT_VECTOR) == 0 || Index >= Vector.Elements.size()) return E_INVALIDARG;
  Element = Vector.Elements[Index];
  // The element's type comes from the vector: VT_VECTOR | VT_UI4 becomes VT_UI4.
  Element.vt = VARTYPE(Vector.vt & ~VT_VECTOR);
  return S_OK;
}

}  // namespace wic
