// long tavilon_clone3_vfork(struct clone_args* args, size_t size)
// clone3 for a child that shares our memory and stack until it execs, as vfork does. The
// return address stays in x30, a register, so the child's calls cannot change ours. Returns
// the child's id, 0 in the child, or the negated errno.
	.text
	.globl	tavilon_clone3_vfork
	.type	tavilon_clone3_vfork, %function
	.p2align 2
tavilon_clone3_vfork:
	.cfi_startproc
	hint	#34		// bti c
	mov	x8, #435	// __NR_clone3
	svc	#0
	ret
	.cfi_endproc
	.size	tavilon_clone3_vfork, .-tavilon_clone3_vfork

	.section .note.GNU-stack, "", %progbits
