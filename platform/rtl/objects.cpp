/*
 * Reads class names from run-time type information, passes assignment from target to source, and
 * maintains the links between components. Ownership is recorded twice, in the child's fOwner and
 * the owner's fComponents, and Insert and Remove change both together. Free-notification links
 * also sit on both sides, so either component can go first. InsertComponent and RemoveComponent
 * add the Notification calls, which travel down the ownership tree. None of these lists is guarded
 * by a lock.
 */
#include "platform/rtl/objects.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/rtl/exceptions.h"

namespace vcl {

std::string TObject::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it must be released with std::free, not
  // delete.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

void TPersistent::Assign(const TPersistent* Source) {
  if (Source != nullptr) {
    // The source gets the second say: a class can support new targets by overriding AssignTo,
    // whose default raises with both class names.
    Source->AssignTo(*this);
    return;
  }
  throw EConvertError(FillMessage(rtlconsts::SAssignError, "nil", ClassName()));
}

void TPersistent::AssignTo(TPersistent& Dest) const {
  throw EConvertError(FillMessage(rtlconsts::SAssignError, ClassName(), Dest.ClassName()));
}

TComponent::TComponent(TComponent* AOwner) {
  // The owner's Notification runs here before any derived constructor body, so it sees only the
  // TComponent part of this object.
  if (AOwner != nullptr) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  SendFreeNotifications();
  while (!fComponents.empty()) {
    TComponent* child = fComponents.back();
    // Clears the child's fOwner first, so its destructor does not call back into RemoveComponent.
    // The list is read afresh each round, since a child's destructor may change it.
    Remove(child);
    delete child;
  }
  if (fOwner != nullptr) fOwner->RemoveComponent(this);
}

void TComponent::SendFreeNotifications() {
  fComponentState.Include(csDestroying);
  // Each notified component removes itself from our list in its Notification
  // or not at all; take it off first and drop our link to it.
  while (!fFreeNotifies.empty()) {
    TComponent* other = fFreeNotifies.back();
    fFreeNotifies.pop_back();
    RemoveFrom(other->fFreeNotifies, this);
    other->Notification(this, opRemove);
  }
}

TComponent* TComponent::Components(int Index) const {
  if (Index < 0 || Index >= ComponentCount())
    throw EListError(FillMessage(rtlconsts::SListIndexError, Index));
  return fComponents[static_cast<size_t>(Index)];
}

void TComponent::SetName(const std::string& Value) {
  if (Value == fName) return;
  if (!Value.empty() && fOwner != nullptr) {
    TComponent* same = fOwner->FindComponent(Value);
    // Finding itself is allowed, so "edit1" can be renamed "Edit1" although FindComponent ignores
    // case.
    if (same != nullptr && same != this)
      throw EComponentError(FillMessage(rtlconsts::SDuplicateName, Value));
  }
  fName = Value;
}

void TComponent::SetDesigning(bool Value) {
  if (Value)
    fComponentState.Include(csDesigning);
  else
    fComponentState.Exclude(csDesigning);
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent->fOwner == this) return;
  if (AComponent->fOwner != nullptr) AComponent->fOwner->RemoveComponent(AComponent);
  Insert(AComponent);
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent->fOwner != this) return;
  // Sent before unlinking, so handlers still see this component as the owner.
  Notification(AComponent, opRemove);
  Remove(AComponent);
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent == this) return;
  // Free notification is mutual, as both sides may go first.
  if (std::find(fFreeNotifies.begin(), fFreeNotifies.end(), AComponent) == fFreeNotifies.end())
    fFreeNotifies.push_back(AComponent);
  // Each side holds the other at most once, which matters because RemoveFrom erases a single
  // entry.
  if (std::find(AComponent->fFreeNotifies.begin(), AComponent->fFreeNotifies.end(), this) ==
      AComponent->fFreeNotifies.end())
    AComponent->fFreeNotifies.push_back(this);
  fComponentState.Include(csFreeNotification);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr) return;
  RemoveFrom(fFreeNotifies, AComponent);
  RemoveFrom(AComponent->fFreeNotifies, this);
}

TComponent* TComponent::FindComponent(const std::string& AName) const {
  if (AName.empty()) return nullptr;
  for (TComponent* c : fComponents) {
    const std::string& n = c->fName;
    if (n.size() == AName.size() &&
        std::equal(n.begin(), n.end(), AName.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return c;
  }
  return nullptr;
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent != nullptr) RemoveFreeNotification(AComponent);
  // Iterates over a copy, because a handler may insert or remove components and so invalidate
  // iterators into fComponents. An override has to call this base method for the news to reach the
  // owned components.
  for (TComponent* c : std::vector<TComponent*>(fComponents)) {
    if (c != AComponent) c->Notification(AComponent, Operation);
  }
}

void TComponent::Insert(TComponent* AComponent) {
  fComponents.push_back(AComponent);
  AComponent->fOwner = this;
}

void TComponent::Remove(TComponent* AComponent) {
  AComponent->fOwner = nullptr;
  RemoveFrom(fComponents, AComponent);
}

void TComponent::RemoveFrom(std::vector<TComponent*>& list, TComponent* item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}

}  // namespace vcl
