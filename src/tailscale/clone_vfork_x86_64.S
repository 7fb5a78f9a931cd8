// long tavilon_clone3_vfork(struct clone_args* args, size_t size)
// clone3 for a child that shares our memory and stack until it execs, as vfork does: the
// return address leaves the stack before the call and comes back from a register after it,
// so the child's own calls, which reuse that slot, cannot send us elsewhere. Returns the
// child's id, 0 in the child, or the negated errno.
	.text
	.globl	tavilon_clone3_vfork
	.type	tavilon_clone3_vfork, @function
	.p2align 4
tavilon_clone3_vfork:
	.cfi_startproc
	endbr64
	popq	%rdx		// the syscall keeps rdx; it overwrites rcx and r11
	.cfi_adjust_cfa_offset -8
	.cfi_register %rip, %rdx
	movl	$435, %eax	// __NR_clone3
	syscall
	pushq	%rdx
	.cfi_adjust_cfa_offset 8
	.cfi_rel_offset %rip, 0
	ret
	.cfi_endproc
	.size	tavilon_clone3_vfork, .-tavilon_clone3_vfork

	.section .note.GNU-stack, "", @progbits
