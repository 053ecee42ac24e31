// Intel-syntax lines for a test's assembly, over a `uint64_t r[16]` at rax
// whose r[n] is the register of encoding number n (r[0] rax): the stores of
// rcx ... r15 (rsp included) and the loads of them but rsp. rax itself is
// left to the caller, since it holds the address; so is rsp's load, which
// only some stubs make.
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

#define LOAD_REGISTERS_BUT_RSP_FROM_RAX \
    "    mov rcx, [rax + 8]\n"          \
    "    mov rdx, [rax + 16]\n"         \
    "    mov rbx, [rax + 24]\n"         \
    "    mov rbp, [rax + 40]\n"         \
    "    mov rsi, [rax + 48]\n"         \
    "    mov rdi, [rax + 56]\n"         \
    "    mov r8, [rax + 64]\n"          \
    "    mov r9, [rax + 72]\n"          \
    "    mov r10, [rax + 80]\n"         \
    "    mov r11, [rax + 88]\n"         \
    "    mov r12, [rax + 96]\n"         \
    "    mov r13, [rax + 104]\n"        \
    "    mov r14, [rax + 112]\n"        \
    "    mov r15, [rax + 120]\n"
