// Intel-syntax lines for a test's assembly: stores rcx ... r15 at
// [rax + 8 * n], n the register's encoding number (rsp included), in the
// layout of a `uint64_t r[16]` whose r[0] is rax. rax itself is left for the
// caller to store, since it holds the address.
#pragma once

#define STORE_REGISTERS_AT_RAX     \
    "    mov [rax + 8], rcx\n"     \
    "    mov [rax + 16], rdx\n"    \
    "    mov [rax + 24], rbx\n"    \
    "    mov [rax + 32], rsp\n"    \
    "    mov [rax + 40], rbp\n"    \
    "    mov [rax + 48], rsi\n"    \
    "    mov [rax + 56], rdi\n"    \
    "    mov [rax + 64], r8\n"     \
    "    mov [rax + 72], r9\n"     \
    "    mov [rax + 80], r10\n"    \
    "    mov [rax + 88], r11\n"    \
    "    mov [rax + 96], r12\n"    \
    "    mov [rax + 104], r13\n"   \
    "    mov [rax + 112], r14\n"   \
    "    mov [rax + 120], r15\n"
