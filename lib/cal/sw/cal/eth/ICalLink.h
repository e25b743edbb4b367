// The platform layer's link interface: open and close, and typed parameter and diagnostic keys.
#pragma once

namespace cal {

class ICalLink {
 public:
  virtual ~ICalLink() = default;
  virtual bool open() = 0;
  virtual bool close() = 0;
  // Operations of the link family that nothing in this system calls.
  virtual int reserved0() = 0;
  virtual int reserved1() = 0;
  virtual int reserved2() = 0;
  virtual int reserved3() = 0;
  virtual int reserved4() = 0;
  virtual int reserved5() = 0;
};

template <class EventKey, class ParameterKey, class DiagnosticKey>
class ICalExtendedLink : public ICalLink {
 public:
  virtual bool setParameter(ParameterKey key, int value) = 0;
  virtual bool getParameter(ParameterKey key, int* value) = 0;
  virtual bool getDiagnostic(DiagnosticKey key, int* value) = 0;
};

}  // namespace cal
