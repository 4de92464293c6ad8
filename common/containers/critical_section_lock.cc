/*
 * Builds a std::recursive_mutex inside the object's own bytes and tracks with initialized_ whether
 * it is alive, so the constructor, a first Enter and the destructor agree on creating and
 * destroying it.
 */
#include "common/containers/critical_section_lock.h"

#include <new>

CCriticalSectionLock::CCriticalSectionLock() {
  new (section_) std::recursive_mutex();
  initialized_ = 1;
}

CCriticalSectionLock::~CCriticalSectionLock() {
  if (initialized_ == 1) {
    initialized_ = 0;
    Section()->~recursive_mutex();
  }
}

std::recursive_mutex* CCriticalSectionLock::Section() {
  // The bytes were declared as unsigned char, so std::launder is needed to reach the mutex that
  // placement new created there.
  return std::launder(reinterpret_cast<std::recursive_mutex*>(section_));
}

void CCriticalSectionLock::Enter() {
  if (initialized_ == 0) {
    new (section_) std::recursive_mutex();
    initialized_ = 1;
  }
  Section()->lock();
}

void CCriticalSectionLock::Leave() { Section()->unlock(); }
