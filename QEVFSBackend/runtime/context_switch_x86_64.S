// qevfs_coroutine_context_switch(save = rdi, load = rsi)
// Context words: 0 rsp, 8 rbx, 16 rbp, 24 r12, 32 r13, 40 r14, 48 r15,
// 56 return address, 64 MXCSR (4 bytes), 68 x87 control word (2 bytes).
    .text
    .globl qevfs_coroutine_context_switch
    .type qevfs_coroutine_context_switch, @function
    .p2align 4
qevfs_coroutine_context_switch:
    .cfi_startproc
    movq (%rsp), %rax
    leaq 8(%rsp), %rcx
    movq %rcx, 0(%rdi)
    movq %rbx, 8(%rdi)
    movq %rbp, 16(%rdi)
    movq %r12, 24(%rdi)
    movq %r13, 32(%rdi)
    movq %r14, 40(%rdi)
    movq %r15, 48(%rdi)
    movq %rax, 56(%rdi)
    stmxcsr 64(%rdi)
    fnstcw 68(%rdi)

    movq 0(%rsi), %rsp
    movq 8(%rsi), %rbx
    movq 16(%rsi), %rbp
    movq 24(%rsi), %r12
    movq 32(%rsi), %r13
    movq 40(%rsi), %r14
    movq 48(%rsi), %r15
    ldmxcsr 64(%rsi)
    fldcw 68(%rsi)
    jmpq *56(%rsi)
    .cfi_endproc
    .size qevfs_coroutine_context_switch, .-qevfs_coroutine_context_switch

    .section .note.GNU-stack,"",@progbits
