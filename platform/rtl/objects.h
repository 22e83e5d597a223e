// Root classes of the run-time: TObject, TPersistent and TComponent with its
// ownership (an owner frees the components it owns) and free notification.
#pragma once

#include <string>
#include <vector>

#include "platform/rtl/sets.h"

namespace vcl {

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;

  // The class's own name without namespace, e.g. "TComponent".
  std::string ClassName() const;
};

class TPersistent : public TObject {
public:
  // Copies Source's state into this object. The default asks Source to
  // assign itself to this object and raises EConvertError when neither knows how.
  virtual void Assign(const TPersistent* Source);

protected:
  virtual void AssignTo(TPersistent& Dest) const;
};

enum TComponentStateFlag : uint8_t {
  csLoading, csReading, csWriting, csDestroying, csDesigning, csAncestor, csUpdating,
  csFixups, csFreeNotification, csInline, csDesignInstance
};
using TComponentState = TSet<TComponentStateFlag>;

enum TOperation : uint8_t { opInsert, opRemove };

class TComponent : public TPersistent {
public:
  explicit TComponent(TComponent* AOwner);
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  // Tells every component that asked for free notification, then frees the
  // owned components (last first), then leaves the owner's list.
  ~TComponent() override;

  TComponent* Owner() const { return fOwner; }
  int ComponentCount() const { return static_cast<int>(fComponents.size()); }
  TComponent* Components(int Index) const;
  const std::string& Name() const { return fName; }
  void SetName(const std::string& Value);
  TComponentState ComponentState() const { return fComponentState; }
  // Design mode has no meaning in a program without a form designer; the
  // flag exists so that code depending on it can be exercised.
  void SetDesigning(bool Value);

  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);
  // AComponent's Notification(this, opRemove) runs when this component is freed.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);
  TComponent* FindComponent(const std::string& AName) const;

protected:
  // With opRemove, AComponent may already be in its destructor: compare the
  // pointer, never call into it.
  virtual void Notification(TComponent* AComponent, TOperation Operation);
  // Tells every component that asked for free notification, once. The
  // destructor does it; a derived class whose members others use calls it
  // first in its own destructor, while those members still exist.
  void SendFreeNotifications();

private:
  void Insert(TComponent* AComponent);
  void Remove(TComponent* AComponent);
  static void RemoveFrom(std::vector<TComponent*>& list, TComponent* item);

  TComponent* fOwner = nullptr;
  std::string fName;
  TComponentState fComponentState;
  std::vector<TComponent*> fComponents;
  std::vector<TComponent*> fFreeNotifies;
};

}  // namespace vcl
