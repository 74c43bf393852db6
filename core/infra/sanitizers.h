#ifndef KORVO_CORE_INFRA_SANITIZERS_H_
#define KORVO_CORE_INFRA_SANITIZERS_H_

// Which sanitizer the code is built with, as gcc and clang both tell it:
// KORVO_ADDRESS_SANITIZER and KORVO_THREAD_SANITIZER are 1 when on. The
// build defines them too, for the files of a sanitized tree that are not
// instrumented themselves (the tests' own code under clang's ASan).

#if defined(KORVO_ADDRESS_SANITIZER)
#elif defined(__SANITIZE_ADDRESS__)
#define KORVO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVO_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(KORVO_THREAD_SANITIZER)
#elif defined(__SANITIZE_THREAD__)
#define KORVO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVO_THREAD_SANITIZER 1
#endif
#endif

#endif  // KORVO_CORE_INFRA_SANITIZERS_H_
